// The listener and the connection end to end, over real sockets, with a fake daemon object in
// this process or in a child process of this same binary.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "kit/foundation/error_json.h"
#include "kit/log/capturing_sink.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_listener.h"
#include "kit/xpc/tests/daemon_test_support.h"
#include "kit/ipc/frame.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/message.h"
#include "kit/ipc/socket_path.h"

extern char** environ;

namespace nimbar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Echo {
  std::string text;
  bool operator==(const Echo&) const = default;
};
constexpr auto recordOf(std::type_identity<Echo>) {
  return codec::record<Echo>(codec::kPlainRules, codec::field("text", &Echo::text));
}

// The open descriptors with what they name, so a leak says what leaked.
std::string openFds() {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    all += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + " ";
  }
  return all;
}
using xpctest::openFdCount;

// Waits until `done` holds; the release of a connection shows in /proc, not as an event.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The fake daemon

struct DaemonState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<XPCReply> held;
  int exported = 0;
  int ended = 0;
  std::int64_t protocol = ProtocolVersion::current;
  std::vector<std::string> calls;

  void waitHeld(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return held.size() >= n; });
  }
};

class FakeDaemon final : public NimbarDaemonProtocol, public ConnectionLifecycleObserver {
 public:
  explicit FakeDaemon(std::shared_ptr<DaemonState> s) : s_(std::move(s)) {}
  void connectionEnded() override {
    std::lock_guard l(s_->mu);
    ++s_->ended;
    s_->cv.notify_all();
  }
  void receive(const XPCMethod& method, XPCArguments args, XPCReply reply) override {
    {
      std::lock_guard l(s_->mu);
      s_->calls.emplace_back(method.selector);
    }
    const std::string_view sel = method.selector;
    if (sel == "helloWithClientVersion:reply:") {
      reply.values(XPCEnvelope::reply(XPCOutcome<DaemonInfo>(DaemonInfo{s_->protocol, "test-daemon"})));
    } else if (sel == "getRunWithRunId:reply:") {
      const std::string& id = args.text(0);
      if (id == "hold" || id == "hang") {
        std::lock_guard l(s_->mu);
        s_->held.push_back(std::move(reply));
        s_->cv.notify_all();
      } else if (id == "release") {
        std::vector<XPCReply> held;
        {
          std::lock_guard l(s_->mu);
          held.swap(s_->held);
        }
        for (auto& h : held) h.values(XPCEnvelope::reply(XPCOutcome<Echo>(Echo{"held"})));
        reply.values(XPCEnvelope::reply(XPCOutcome<Echo>(Echo{"released"})));
      } else if (id == "error") {
        reply.values(XPCEnvelope::reply(
            XPCOutcome<Echo>(NimbarError(NimbarError::Code::notFound, "The run does not exist."))));
      } else if (id == "drop") {
        // The reply goes unanswered.
      } else {
        reply.values(XPCEnvelope::reply(XPCOutcome<Echo>(Echo{id})));
      }
    } else if (sel == "startRunWithRequest:progress:reply:") {
      args.progress()->runProgress(XPCEnvelope::encode(RunProgress{std::string("run_1"), "Preparing"}));
      args.progress()->runProgress("not a progress record");
      args.progress()->runProgress(XPCEnvelope::encode(RunProgress{std::nullopt, "Booting"}));
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
      UniqueFd keep(p[0]);
      reply.payloadTerminalError(XPCEnvelope::encode(StartRunReply{"run_1", "hi", {}, true}), UniqueFd(p[1]),
                                 std::nullopt);
    } else if (sel == "attachRunWithRunId:reply:") {
      const std::string& id = args.text(0);
      std::optional<UniqueFd> terminal;
      if (id != "none") {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        UniqueFd ours(sv[0]);
        if (::write(ours.get(), "terminal", 8) != 8) std::abort();
        terminal.emplace(sv[1]);
      }
      std::optional<XPCData> error;
      if (id == "both") error = XPCEnvelope::encode(NimbarError(NimbarError::Code::invalidState, "The run has ended."));
      reply.terminalError(std::move(terminal), std::move(error));
    } else if (sel == "importFilesWithRequest:files:reply:") {
      std::string all;
      for (auto& fd : args.takeFiles(1)) {
        char buf[64];
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        if (n > 0) all.append(buf, static_cast<std::size_t>(n));
        all += ";";
      }
      reply.values(XPCEnvelope::reply(XPCOutcome<Echo>(Echo{all})));
    } else {
      reply.values(XPCEnvelope::reply(XPCOutcome<Echo>(NimbarError(NimbarError::Code::internal, "unexpected"))));
    }
  }

 private:
  std::shared_ptr<DaemonState> s_;
};

DaemonListener::Exporter exporterFor(const std::shared_ptr<DaemonState>& s) {
  return [s] {
    {
      std::lock_guard l(s->mu);
      ++s->exported;
    }
    return std::make_shared<FakeDaemon>(s);
  };
}

// A child process of this binary serves as a daemon when these are set; it reports readiness by
// closing the given descriptor and runs until it is killed. Optional: its descriptor limit, and
// how much more address space (MiB) it may map once it serves.
constexpr const char* kDaemonDirEnv = "NIMBAR_TEST_DAEMON_DIR";
constexpr const char* kDaemonNofileEnv = "NIMBAR_TEST_DAEMON_NOFILE";
constexpr const char* kDaemonHeadroomEnv = "NIMBAR_TEST_DAEMON_HEADROOM_MB";
constexpr const char* kTestService = "test.daemon";

std::uint64_t statmPages(std::size_t field, pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  std::uint64_t v[2] = {0, 0};
  const int got = std::fscanf(f, "%lu %lu", &v[0], &v[1]);
  std::fclose(f);
  return got == 2 ? v[field] : 0;
}

[[maybe_unused]] const bool kDaemonChild = [] {
  const char* dir = std::getenv(kDaemonDirEnv);
  if (dir == nullptr) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("NIMBAR_SOCKET_DIR", dir, 1);
  if (const char* nofile = std::getenv(kDaemonNofileEnv)) {
    const rlimit r{std::strtoul(nofile, nullptr, 10), std::strtoul(nofile, nullptr, 10)};
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::abort();
  }
  auto state = std::make_shared<DaemonState>();
  DaemonListener listener(DaemonListener::Target::machService(kTestService), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  if (const char* headroom = std::getenv(kDaemonHeadroomEnv)) {
    const rlim_t bytes = statmPages(0) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         std::strtoul(headroom, nullptr, 10) * 1024 * 1024;
    const rlimit r{bytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &r) != 0) std::abort();
  }
  ::close(3);  // ready
  for (;;) ::pause();
}();

// ---------------------------------------------------------------------------------------------

using xpctest::TempFolder;

class DaemonLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NIMBAR_SOCKET_DIR", (temp.path + "/sock").c_str(), 1);
    fdsBefore = openFdCount();
  }
  void TearDown() override { ::unsetenv("NIMBAR_SOCKET_DIR"); }

  template <class T>
  T run(asio::awaitable<T> a) {
    return xpctest::runOn(pool, std::move(a));
  }
  template <class T>
  NimbarError failure(asio::awaitable<T> a) {
    return xpctest::failureOn(pool, std::move(a));
  }
  asio::awaitable<Echo> getRun(const std::shared_ptr<DaemonConnection>& c, std::string id) {
    std::vector<XPCArgument> args;
    args.push_back(xpcText(std::move(id)));
    return c->send<Echo>("getRun(_:)", "getRunWithRunId:reply:", std::move(args));
  }

  TempFolder temp;
  std::size_t fdsBefore = 0;
  asio::thread_pool pool{2};
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST_F(DaemonLink, HelloChecksTheProtocolNumber) {
  DaemonListener listener(DaemonListener::Target::machService("svc"), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create("svc", PeerPolicy::debug());
  EXPECT_EQ(run(c->hello()), (DaemonInfo{37, "test-daemon"}));
  state->protocol = 38;
  log::ScopedCapture capture(log::Level::debug);
  const NimbarError e = failure(c->hello());
  EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
  EXPECT_EQ(e.message(), "Restart Nimbar to finish updating");
  // The call itself succeeded and is logged so; the mismatch is found after it.
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "client");
  EXPECT_EQ(records[0].message.rfind("app hello ok ", 0), 0u) << records[0].message;
}

TEST_F(DaemonLink, RepliesMatchTheirCallsInAnyOrder) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  auto first = asio::co_spawn(pool, getRun(c, "hold"), asio::use_future);
  state->waitHeld(1);
  EXPECT_EQ(run(getRun(c, "plain")), Echo{"plain"});
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(run(getRun(c, "release")), Echo{"released"});
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), Echo{"held"});
}

TEST_F(DaemonLink, DaemonErrorsAndUnansweredCallsComeBackAsNimbarErrors) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  const NimbarError e = failure(getRun(c, "error"));
  EXPECT_EQ(e, NimbarError(NimbarError::Code::notFound, "The run does not exist."));
  const NimbarError dropped = failure(getRun(c, "drop"));
  EXPECT_EQ(dropped, XPCReply::unansweredError());
  // A call whose arguments do not fit the method never leaves.
  std::vector<XPCArgument> wrong;
  wrong.push_back(xpcNumber(1));
  const NimbarError shape = failure(c->send<Echo>("getRun(_:)", "getRunWithRunId:reply:", std::move(wrong)));
  EXPECT_EQ(shape.message(), "The daemon's interface is not the expected one.");
  std::lock_guard l(state->mu);
  EXPECT_EQ(state->calls.size(), 2u);
}

TEST_F(DaemonLink, StartRunDeliversProgressBeforeItsReply) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  std::vector<RunProgress> seen;  // written on the reader thread before the reply resumes us
  StartedRun started = run(c->startRun(StartRunRequest{}, [&](const RunProgress& p) { seen.push_back(p); }));
  ASSERT_EQ(seen.size(), 2u);  // the unreadable one was dropped
  EXPECT_EQ(seen[0], (RunProgress{std::string("run_1"), "Preparing"}));
  EXPECT_EQ(seen[1], (RunProgress{std::nullopt, "Booting"}));
  EXPECT_EQ(started.reply, (StartRunReply{"run_1", "hi", {}, true}));
  ASSERT_TRUE(started.terminal);
  EXPECT_TRUE(started.terminal->valid());
  EXPECT_EQ(c->sinkCount(), 0u);
}

TEST_F(DaemonLink, AttachRunReturnsAWorkingTerminalAndLetsErrorsWin) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  {
    UniqueFd terminal = run(c->attachRun("ok"));
    char buf[8];
    ASSERT_EQ(::read(terminal.get(), buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "terminal");
    EXPECT_TRUE(::fcntl(terminal.get(), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(failure(c->attachRun("both")), NimbarError(NimbarError::Code::invalidState, "The run has ended."));
  EXPECT_EQ(failure(c->attachRun("none")), NimbarError(NimbarError::Code::internal, "The daemon sent no terminal."));
}

TEST_F(DaemonLink, ImportFilesSendsEveryHandleInOrderAndTheCallerKeepsItsOwn) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  std::vector<UniqueFd> files;
  std::vector<int> raw;
  for (const char* text : {"one", "two", "three"}) {
    const std::string path = temp.path + "/" + text;
    UniqueFd f(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(f.get(), text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    raw.push_back(f.get());
    files.push_back(std::move(f));
  }
  std::vector<XPCArgument> args;
  args.push_back(xpcJSONData(R"({"names":["one","two","three"]})"));
  args.push_back(xpcFiles(raw));
  EXPECT_EQ(run(c->send<Echo>("importFiles(_:files:)", "importFilesWithRequest:files:reply:", std::move(args))),
            Echo{"one;two;three;"});
  for (int fd : raw) EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);  // still open here
}

TEST_F(DaemonLink, ClosingFailsCallsInFlightAndEveryLaterCallWithTheFirstClosingError) {
  {
    DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
    listener.resume();
    auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
    auto inFlight = asio::co_spawn(pool, getRun(c, "hold"), asio::use_future);
    state->waitHeld(1);
    c->close();
    const NimbarError closed(NimbarError::Code::internal, "The connection to the Nimbar daemon was closed by the client.");
    ASSERT_EQ(inFlight.wait_for(10s), std::future_status::ready);
    try {
      inFlight.get();
      ADD_FAILURE();
    } catch (const NimbarError& e) {
      EXPECT_EQ(e, closed);
    }
    log::ScopedCapture capture(log::Level::debug);
    EXPECT_EQ(failure(c->hello()), closed);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_TRUE(records[0].message.starts_with("app hello refused internal "));
    EXPECT_TRUE(records[0].message.ends_with(" ms: The connection to the Nimbar daemon was closed by the client."));
    std::vector<XPCReply> unanswered;  // answering a closed connection goes nowhere
    {
      std::unique_lock l(state->mu);
      state->cv.wait_for(l, 10s, [&] { return state->ended == 1; });
      EXPECT_EQ(state->ended, 1);
      unanswered.swap(state->held);
    }
    // Dropped outside the lock: the last reply of a connection joins its reader, which may be
    // waiting for that lock to report the connection's end.
    unanswered.clear();
  }
  EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFds();
}

TEST_F(DaemonLink, LettingGoOfTheConnectionFailsItsCallsAndReleasesItsSocket) {
  {
    DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
    listener.resume();
    auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
    auto inFlight = asio::co_spawn(pool, getRun(c, "hold"), asio::use_future);
    state->waitHeld(1);
    std::weak_ptr<DaemonConnection> weak = c;
    c.reset();
    // A waiting call does not keep its connection alive: letting go ends the call. A reader thread
    // may hold the connection for a moment, so the test looks once the call has ended.
    ASSERT_EQ(inFlight.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
    EXPECT_THROW(inFlight.get(), NimbarError);
    std::vector<XPCReply> unanswered;
    {
      std::lock_guard l(state->mu);
      unanswered.swap(state->held);
    }
    unanswered.clear();  // outside the lock, as above
  }
  EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFds();
}

TEST_F(DaemonLink, NoDaemonInvalidatesTheConnectionForGood) {
  {
    auto c = DaemonConnection::create("nobody.listens", PeerPolicy::debug());
    const NimbarError invalid(NimbarError::Code::internal,
                              "The connection to the Nimbar daemon is closed. The daemon is not running, or it refused this client.");
    EXPECT_EQ(failure(c->hello()), invalid);
    // A daemon that starts later is not reached by this object, and close() keeps the first error.
    DaemonListener listener(DaemonListener::Target::machService("nobody.listens"), PeerPolicy::debug(), exporterFor(state));
    listener.resume();
    c->close();
    EXPECT_EQ(failure(c->hello()), invalid);
    EXPECT_EQ(state->exported, 0);
  }
  EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFds();
}

TEST_F(DaemonLink, ARefusedPeerOrAnUntrustedDaemonInvalidates) {
  const NimbarError invalid(NimbarError::Code::internal,
                            "The connection to the Nimbar daemon is closed. The daemon is not running, or it refused this client.");
  const std::uint32_t me = static_cast<std::uint32_t>(::geteuid());
  {
    // The daemon only talks to another user.
    DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(me + 1), exporterFor(state));
    listener.resume();
    auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
    EXPECT_EQ(failure(c->hello()), invalid);
    EXPECT_EQ(state->exported, 0);
  }
  {
    // The client only talks to a daemon of another user.
    DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
    listener.resume();
    auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug(me + 1));
    EXPECT_EQ(failure(c->hello()), invalid);
  }
  EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFds();
}

TEST_F(DaemonLink, EveryConnectionGetsItsOwnObjectAndHearsItsEnd) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  auto a = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  auto b = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  run(a->hello());
  run(b->hello());
  EXPECT_EQ(state->exported, 2);
  a.reset();
  std::unique_lock l(state->mu);
  EXPECT_TRUE(state->cv.wait_for(l, 10s, [&] { return state->ended == 1; }));
}

TEST_F(DaemonLink, APeerOfAnotherUserIsClosedWithoutAWelcome) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  // Let the other user reach the socket file, so the peer check is what stops it.
  const std::string path = listener.endpoint().socketPath;
  for (fs::path p = fs::path(path).parent_path(); p.string().size() >= temp.path.size(); p = p.parent_path()) {
    ASSERT_EQ(::chmod(p.c_str(), 0711), 0) << p;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: only system calls from here on. Exit 0 when the stream ends with no byte at all.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    char byte;
    const ssize_t n = ::read(s, &byte, 1);
    ::_exit(n == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(state->exported, 0);
}

// ---------------------------------------------------------------------------------------------
// A daemon in its own process

class DaemonProcess {
 public:
  explicit DaemonProcess(const std::string& socketDir, std::vector<std::string> extraEnv = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env{std::string(kDaemonDirEnv) + "=" + socketDir};
    for (auto& e : extraEnv) env.push_back(std::move(e));
    for (char** e = environ; *e != nullptr; ++e) {
      // Variables set above win over inherited ones of the same name.
      const std::string_view var(*e);
      const auto name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); })) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    char* argv[] = {exe.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    writeEnd.reset();
    // Ready when the child closes its end (or dies).
    pollfd pf{readEnd.get(), POLLIN, 0};
    ::poll(&pf, 1, 20000);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  ~DaemonProcess() { kill(); }
  pid_t pid() const { return pid_; }
  bool alive() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  pid_t pid_ = 0;
  UniqueFd pidfd_;
};

TEST_F(DaemonLink, AKilledDaemonInterruptsCallsAndARestartedOneAnswersTheNext) {
  const std::string dir = temp.path + "/sock";
  auto daemon = std::make_unique<DaemonProcess>(dir);
  auto c = DaemonConnection::create(kTestService, PeerPolicy::debug());
  EXPECT_EQ(run(getRun(c, "before")), Echo{"before"});
  auto inFlight = asio::co_spawn(pool, getRun(c, "hang"), asio::use_future);
  // The call is with the daemon once a later call on the same stream has been answered.
  EXPECT_EQ(run(getRun(c, "marker")), Echo{"marker"});
  daemon->kill();
  ASSERT_EQ(inFlight.wait_for(10s), std::future_status::ready);
  try {
    inFlight.get();
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e, NimbarError(NimbarError::Code::internal, "The Nimbar daemon stopped while it was handling the request."));
  }
  // With no daemon, only that call fails; the connection stays open.
  const NimbarError unreachable = failure(getRun(c, "gone"));
  EXPECT_EQ(unreachable.message().rfind("Could not reach the Nimbar daemon. (", 0), 0u) << unreachable.message();
  daemon = std::make_unique<DaemonProcess>(dir);
  EXPECT_EQ(run(getRun(c, "after")), Echo{"after"});
  // Let go of the connection first: its reader is then joined here, not busy with the daemon's end.
  c.reset();
  daemon.reset();
  // The connection replaced when the daemon died is let go by its own reader thread.
  EXPECT_TRUE(eventually([&] { return openFdCount() == fdsBefore; })) << openFds();
}


// ---------------------------------------------------------------------------------------------
// Faults and bounds

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(DaemonLink, EveryConnectionThatLeavesBeforeItsWelcomeIsReleasedAndItsObjectToldOnce) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  const std::size_t fds = openFdCount(), threads = threadCount();
  constexpr int kClients = 1000;
  for (int i = 0; i < kClients; ++i) ipc::connectTo(listener.endpoint().socketPath).reset();
  {
    std::unique_lock l(state->mu);
    ASSERT_TRUE(state->cv.wait_for(l, 20s, [&] { return state->ended == kClients; })) << state->ended;
    EXPECT_EQ(state->exported, kClients);
  }
  EXPECT_TRUE(eventually([&] { return openFdCount() == fds && threadCount() == threads; }))
      << openFdCount() << " descriptors, " << threadCount() << " threads: " << openFds();
  EXPECT_EQ(listener.connectionCount(), 0u);
  std::lock_guard l(state->mu);
  EXPECT_EQ(state->ended, kClients);  // told once each
}

TEST_F(DaemonLink, AnEndedConnectionGivesBackItsSocketAndReaderAtOnce) {
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state));
  listener.resume();
  const std::size_t fds = openFdCount(), threads = threadCount();
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  run(c->hello());
  EXPECT_GT(openFdCount(), fds);
  c.reset();
  // No later connection comes to trigger the release.
  EXPECT_TRUE(eventually([&] { return openFdCount() == fds && threadCount() == threads; }))
      << openFdCount() << " descriptors, " << threadCount() << " threads: " << openFds();
}

TEST_F(DaemonLink, TheConnectionLimitClosesNewConnectionsBeforeTheirWelcome) {
  DaemonListener::Limits limits;
  limits.maxConnections = 2;
  DaemonListener listener(DaemonListener::Target::anonymous(), PeerPolicy::debug(), exporterFor(state), limits);
  listener.resume();
  auto a = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  auto b = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  run(a->hello());
  run(b->hello());
  log::ScopedCapture capture(log::Level::debug);
  auto c = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  EXPECT_EQ(failure(c->hello()).message(), DaemonConnection::kInvalidatedMessage);
  const auto records = capture.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const log::Record& r) {
    return r.category == "listener" && r.message.starts_with("connection limit reached");
  }));
  EXPECT_EQ(state->exported, 2);
  a.reset();
  {
    std::unique_lock l(state->mu);
    ASSERT_TRUE(state->cv.wait_for(l, 10s, [&] { return state->ended == 1; }));
  }
  auto d = DaemonConnection::create(listener.endpoint(), PeerPolicy::debug());
  EXPECT_EQ(run(d->hello()).protocolVersion, ProtocolVersion::current);
}

// A socket that a test answers by hand: it accepts when asked, says what it is told and reads
// nothing.
struct HandDaemon {
  std::string path;
  UniqueFd socket;
  explicit HandDaemon(const std::string& folder) : path(folder + "/hand.sock") {
    ipc::checkSocketFolder(folder, true, ::geteuid());
    socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(socket.get(), 8) != 0) std::abort();
  }
  UniqueFd acceptWithWelcome() {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return UniqueFd();
    UniqueFd conn(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ipc::Message welcome;
    welcome.kind = ipc::FrameKind::welcome;
    const std::string bytes = ipc::encodeMessage(welcome).prefixAndHead;
    if (::send(conn.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return UniqueFd();
    return conn;
  }
};

TEST_F(DaemonLink, ACallNeverHoldsItsExecutorWhileTheDaemonSaysNothing) {
  HandDaemon silent(temp.path + "/hand");
  DaemonConnection::Limits limits;
  limits.welcomeLimit = 2s;
  auto c = DaemonConnection::create(ListenerEndpoint{silent.path}, PeerPolicy::debug(), limits);
  asio::io_context io;
  auto hello = asio::co_spawn(io, c->hello(), asio::use_future);
  std::promise<void> otherWork;
  asio::post(io, [&] { otherWork.set_value(); });
  std::thread runner([&] { io.run(); });
  // The executor's one thread is free while the connection waits for a welcome that never comes.
  EXPECT_EQ(otherWork.get_future().wait_for(1s), std::future_status::ready);
  ASSERT_EQ(hello.wait_for(20s), std::future_status::ready);
  runner.join();
  try {
    hello.get();
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), DaemonConnection::kInvalidatedMessage);
  }
}

TEST_F(DaemonLink, ADaemonThatStopsReadingInterruptsTheCallInsteadOfHoldingTheCaller) {
  HandDaemon deaf(temp.path + "/hand");
  DaemonConnection::Limits limits;
  limits.sendStallLimit = 200ms;
  auto c = DaemonConnection::create(ListenerEndpoint{deaf.path}, PeerPolicy::debug(), limits);
  // Far more than the socket buffers hold, so the call can only leave if the daemon reads.
  auto call = asio::co_spawn(pool, getRun(c, std::string(16 * 1024 * 1024, 'x')), asio::use_future);
  UniqueFd conn = deaf.acceptWithWelcome();
  ASSERT_TRUE(conn.valid());
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  try {
    call.get();
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), DaemonConnection::kInterruptedMessage);
  }
}

std::vector<std::string> childDaemonEnv(std::vector<std::string> extra) {
  // Under the address sanitizer: failed allocations return null (a bad_alloc, see
  // allocation_failure.cpp) and freed memory goes back at once, as it does without it.
  extra.emplace_back("ASAN_OPTIONS=allocator_may_return_null=1:quarantine_size_mb=0:detect_leaks=0");
  return extra;
}

TEST_F(DaemonLink, ADaemonOutOfDescriptorsWaitsAndServesAgainOnceTheyAreFree) {
  const std::string dir = temp.path + "/sock";
  DaemonProcess daemon(dir, childDaemonEnv({std::string(kDaemonNofileEnv) + "=64"}));
  const std::string path = dir + "/" + kTestService + ".sock";
  const std::string childFds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  auto daemonFds = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(childFds, ec), e; !ec && it != e; it.increment(ec)) ++n;
    return n;
  };
  const std::size_t fds = daemonFds();
  for (int storm = 0; storm < 3; ++storm) {
    // Far more connections than the daemon has descriptors for, held open, then all closed.
    std::vector<UniqueFd> held;
    for (int i = 0; i < 150; ++i) held.push_back(ipc::connectTo(path));
    held.clear();
  }
  // A wedged daemon never gets its descriptors back.
  EXPECT_TRUE(eventually([&] { return daemonFds() <= fds; }, 20s)) << daemonFds() << " > " << fds;
  // Closed connections of the storm may still wait in the listen queue, and a client that arrives
  // among them can meet the last moment of exhaustion and be refused: a new client is served within
  // a second, counting such refusals.
  const auto start = std::chrono::steady_clock::now();
  std::optional<Echo> served;
  std::string lastError;
  while (!served && std::chrono::steady_clock::now() - start < 1s) {
    try {
      served = run(getRun(DaemonConnection::create(kTestService, PeerPolicy::debug()), "served"));
    } catch (const NimbarError& e) {
      lastError = e.message();
    }
  }
  EXPECT_EQ(served, Echo{"served"}) << lastError;
  EXPECT_TRUE(daemon.alive());
}

// Sends one call frame that declares `declared` bytes and then sends them, until the daemon
// closes the connection or all are sent. True when all were sent.
bool sendDeclaredFrame(int fd, std::size_t declared) {
  const std::string head = R"({"args":[{"text":)" + std::to_string(declared) + R"(}],"id":1,"name":"getRunWithRunId:reply:"})";
  std::string bytes = ipc::encodeFramePrefix(ipc::FrameKind::call, 0, head.size(), declared) + head;
  const std::string block(1024 * 1024, 'x');
  std::size_t left = declared;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!bytes.empty() || left > 0) {
    if (bytes.empty()) {
      bytes = block.substr(0, std::min(left, block.size()));
      left -= bytes.size();
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0 || std::chrono::steady_clock::now() > deadline) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(DaemonLink, AFrameThatCannotBeBufferedEndsOnlyItsConnection) {
  const std::string dir = temp.path + "/sock";
  DaemonProcess daemon(dir, childDaemonEnv({std::string(kDaemonHeadroomEnv) + "=40"}));
  const std::string path = dir + "/" + kTestService + ".sock";
  {
    UniqueFd hostile = ipc::connectTo(path);
    EXPECT_FALSE(sendDeclaredFrame(hostile.get(), ipc::kMaxFrameBytes - 200));
  }
  auto c = DaemonConnection::create(kTestService, PeerPolicy::debug());
  EXPECT_EQ(run(getRun(c, "still serving")), Echo{"still serving"});
  EXPECT_TRUE(daemon.alive());
}

// Resident memory of a process that is not a file's pages (code pages come and go with what runs).
std::uint64_t anonymousResidentBytes(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

TEST_F(DaemonLink, TheDaemonGivesMemoryBackAfterALargeFrame) {
  const std::string dir = temp.path + "/sock";
  DaemonProcess daemon(dir, childDaemonEnv({}));
  auto c = DaemonConnection::create(kTestService, PeerPolicy::debug());
  EXPECT_EQ(run(getRun(c, "warm")), Echo{"warm"});
  const std::uint64_t before = anonymousResidentBytes(daemon.pid());
  // A large request with a small answer: only the daemon's receiving side is measured.
  std::vector<XPCArgument> args;
  args.push_back(xpcJSONData(std::string(32 * 1024 * 1024, ' ')));
  args.push_back(xpcFiles({}));
  EXPECT_EQ(run(c->send<Echo>("importFiles(_:files:)", "importFilesWithRequest:files:reply:", std::move(args))), Echo{});
  // A later call on the same stream is read only once the large one is done with. The
  // connection stays open and idle: it must not keep its peak buffers.
  EXPECT_EQ(run(getRun(c, "after")), Echo{"after"});
  const std::uint64_t after = anonymousResidentBytes(daemon.pid());
  EXPECT_LT(after, before + 12u * 1024u * 1024u) << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace nimbar
