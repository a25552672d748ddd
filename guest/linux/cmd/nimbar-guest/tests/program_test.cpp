#include "guest/linux/cmd/nimbar-guest/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/cmd/nimbar-guest/channels.h"

namespace nimbar::guest::cmd {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Getenv noEnvironment() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Outcome runInProcess(std::vector<std::string_view> args, Getenv env = noEnvironment()) {
  std::ostringstream out, err;
  Outcome o;
  o.code = run(task::Context(), args, out, err, env);
  o.out = out.str();
  o.err = err.str();
  return o;
}

const std::string kUsage = "usage: nimbar-guest [--version | hook cap-output | hook report-mode | context-read]\n";

TEST(GuestProgram, ChoosesItsRoleByTheWholeCommandLine) {
  struct Case {
    std::vector<std::string_view> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "nimbar-guest 0.0.0\n", ""},
      {{"--version", "x"}, 2, "", kUsage},
      {{"-version"}, 2, "", kUsage},
      {{"hook"}, 2, "", kUsage},
      {{"hook", "cap-output", "more"}, 2, "", kUsage},
      {{"hook", "unknown"}, 2, "", kUsage},
      {{"context-read", "x"}, 2, "", kUsage},
  };
  for (const auto& c : cases) {
    const auto o = runInProcess(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// Runs the built program with `args`; its output and error output are read to their end.
Outcome runProgram(std::vector<std::string> args) {
  std::array<int, 2> out{}, err{};
  EXPECT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err.data(), O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  args.insert(args.begin(), NIMBAR_GUEST_PROGRAM);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    ::close(out[0]);
    ::close(err[0]);
    return o;
  }
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> into{&o.out, &o.err};
  int open = 2;
  while (open > 0 && ::poll(fds.data(), fds.size(), 10'000) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(GuestProgram, RefusesTestVariablesOutsideATestInstance) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "NIMBAR_GUEST_ROOT") return std::string("/tmp");
    return std::nullopt;
  };
  const auto o = runInProcess({}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "nimbar-guest 0.0.0\n");
  EXPECT_EQ(o.err, "nimbar-guest: NIMBAR_GUEST_ROOT is only taken by a test instance\n");
}

TEST(GuestProgram, ListenerPassesOnlyChannelPorts) {
  std::vector<std::uint32_t> bound;
  auto bind = Listener([&](std::uint32_t port) -> result::Result<std::unique_ptr<link::Listener>> {
    bound.push_back(port);
    return result::Error("no such device");
  });
  for (std::uint32_t port : {1024u, 1017u}) {
    auto r = bind(port);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "vsock: port " + std::to_string(port) + " is not a guest channel port (1018 to 1023)");
  }
  EXPECT_TRUE(bound.empty());
  EXPECT_EQ(bind(1018).error().text(), "no such device");
  EXPECT_EQ(bound, std::vector<std::uint32_t>{1018});
  // A socket peer of this program's own user is the host on the Unix back end; a guest-link
  // stream always is.
  auto pair = link::socketPair();
  ASSERT_TRUE(pair.ok());
  link::Conn own(std::move(pair->first), link::PeerAddress{});
  EXPECT_TRUE(IsHost(own));
  link::PeerAddress stream;
  stream.kind = link::PeerAddress::Kind::host;
  link::Conn host(std::move(pair->second), stream);
  EXPECT_TRUE(IsHost(host));
}

// A listener that only records that it was closed.
class RecordedListener final : public link::Listener {
 public:
  RecordedListener(std::uint32_t port, std::vector<std::string>& events) : port_(port), events_(events) {}
  result::Result<std::unique_ptr<link::Conn>> accept(const task::Context& context) override {
    while (!context.done()) (void)context.poll({});
    return *context.err();
  }
  void close() override { events_.push_back("close " + std::to_string(port_)); }
  std::uint32_t port() const noexcept override { return port_; }

 private:
  std::uint32_t port_;
  std::vector<std::string>& events_;
};

TEST(GuestProgram, AFailedListenerClosesTheOnesOpenedBeforeIt) {
  std::vector<std::string> events;
  Settings s;
  s.listen = [&](std::uint32_t port) -> result::Result<std::unique_ptr<link::Listener>> {
    events.push_back("open " + std::to_string(port));
    if (port == 1022) return result::Error("busy");
    return std::unique_ptr<link::Listener>(std::make_unique<RecordedListener>(port, events));
  };
  s.isHost = [](const link::Conn&) { return true; };
  s.prepare = [&](const task::Context&, Console& console) {
    events.push_back("prepare");
    console.line("cannot set up Rosetta: mount rosetta share: exit status 32: no such device");
    return std::function<void()>([&] { events.push_back("unprepare"); });
  };
  std::ostringstream out, err;
  EXPECT_EQ(serve(task::Context(), s, out, err), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "open 1020", "open 1021", "open 1022", "close 1020",
                                              "close 1021", "unprepare"}));
  EXPECT_EQ(out.str(), "nimbar-guest 0.0.0\nnimbar-guest: cannot set up Rosetta: mount rosetta share: exit status 32: "
                       "no such device\n");
  EXPECT_EQ(err.str(), "nimbar-guest: cannot listen on vsock port 1022: busy\n");

  Settings none;
  std::ostringstream out2, err2;
  EXPECT_EQ(serve(task::Context(), none, out2, err2), 1);
  EXPECT_EQ(err2.str(), "nimbar-guest: this build has no vsock listener\n");
}

TEST(GuestProgram, BuiltBinaryPrintsItsVersionAndRefusesUnknownArguments) {
  const auto version = runProgram({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "nimbar-guest 0.0.0\n");
  EXPECT_EQ(version.err, "");

  const auto bad = runProgram({"--frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, kUsage);

  // The mode hook ignores further words; with no input it has nothing to report.
  const auto mode = runProgram({"hook", "report-mode"});
  const auto modeMore = runProgram({"hook", "report-mode", "x", "y"});
  EXPECT_EQ(modeMore.code, mode.code);
  EXPECT_EQ(modeMore.err, mode.err);
  EXPECT_NE(modeMore.err, kUsage);
}

}  // namespace
}  // namespace nimbar::guest::cmd
