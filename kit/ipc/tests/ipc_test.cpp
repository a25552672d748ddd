#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/ipc/channel.h"
#include "kit/ipc/frame.h"
#include "kit/ipc/frame_budget.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/listener.h"
#include "kit/ipc/message.h"
#include "kit/ipc/socket_path.h"

namespace nimbar::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t openFdCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string t = fs::temp_directory_path().string() + "/ipc-test-XXXXXX";
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~TempFolder() { fs::remove_all(path); }
};

struct EnvVar {
  std::string name;
  EnvVar(const char* n, const std::string& v) : name(n) { ::setenv(n, v.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

std::string frameBytes(const Message& m) {
  OutgoingFrame out = encodeMessage(m);
  std::string all = out.prefixAndHead;
  for (auto b : out.blobs) all += b;
  return all;
}

std::string rawFrame(std::uint8_t kind, std::uint8_t fds, std::string_view head, std::string_view blob = {}) {
  std::string s = encodeFramePrefix(FrameKind::call, 0, head.size(), blob.size());
  s[4] = static_cast<char>(kind);
  s[5] = static_cast<char>(fds);
  s += head;
  s += blob;
  return s;
}

UniqueFd devNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// ---------------------------------------------------------------------------------------------

TEST(SocketPath, FollowsEnvironmentInOrder) {
  ::unsetenv("NIMBAR_SOCKET_DIR");
  {
    EnvVar run("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(socketPath("com.ulmora.nimbar.daemon"), "/run/user/7/nimbar/com.ulmora.nimbar.daemon.sock");
    EnvVar dir("NIMBAR_SOCKET_DIR", "/x/y");
    EXPECT_EQ(socketPath("svc"), "/x/y/svc.sock");
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(socketFolder(), "/tmp/nimbar-" + std::to_string(::geteuid()));
}

TEST(SocketPath, RefusesNamesThatAreNotOneFileName) {
  EnvVar dir("NIMBAR_SOCKET_DIR", "/tmp/s");
  for (std::string name : {std::string(""), std::string("a/b"), std::string(".."), std::string(".hidden"),
                           std::string("a\0b", 3), std::string(200, 'n')}) {
    try {
      socketPath(name);
      ADD_FAILURE() << "accepted " << name;
    } catch (const IpcError& e) {
      EXPECT_EQ(e.fault(), IpcFault::badName);
    }
  }
}

TEST(SocketFolder, AcceptsOnlyAPrivateRealFolderOfTheOwner) {
  TempFolder t;
  const uid_t me = ::geteuid();
  const std::string ok = t.path + "/ok";
  checkSocketFolder(ok, true, me);  // made
  struct stat st {};
  ASSERT_EQ(::lstat(ok.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  checkSocketFolder(ok, false, me);

  const std::string open = t.path + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  const std::string link = t.path + "/link";
  ASSERT_EQ(::symlink(ok.c_str(), link.c_str()), 0);
  const std::string file = t.path + "/file";
  UniqueFd f(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  struct Case {
    std::string folder;
    uid_t owner;
    bool create;
  };
  for (const Case& c : {Case{open, me, false}, Case{link, me, false}, Case{file, me, false},
                        Case{ok, me + 1, false}, Case{t.path + "/missing", me, false}}) {
    try {
      checkSocketFolder(c.folder, c.create, c.owner);
      ADD_FAILURE() << "accepted " << c.folder;
    } catch (const IpcError& e) {
      EXPECT_EQ(e.fault(), IpcFault::unsafeFolder) << c.folder;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(FrameDecoder, ReadsMessagesFedOneByteAtATime) {
  Message call;
  call.kind = FrameKind::call;
  call.id = 42;
  call.name = "getRunWithRunId:reply:";
  call.args.emplace_back(Text{"run_1"});
  call.args.emplace_back(std::int64_t{-5});
  call.args.emplace_back(Data{std::string("\0\xff\n", 3)});
  call.args.emplace_back(Absent{});
  call.args.emplace_back(SinkRef{9});
  Message reply;
  reply.kind = FrameKind::reply;
  reply.id = 42;
  reply.args.emplace_back(Data{"{}"});
  const std::string bytes = frameBytes(call) + frameBytes(reply);

  FrameDecoder d;
  std::vector<Message> got;
  for (char c : bytes) {
    d.feed(std::string_view(&c, 1));
    while (auto f = d.next()) got.push_back(decodeMessage(std::move(*f)));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 42u);
  EXPECT_EQ(got[0].name, "getRunWithRunId:reply:");
  ASSERT_EQ(got[0].args.size(), 5u);
  EXPECT_EQ(std::get<Text>(got[0].args[0]).value, "run_1");
  EXPECT_EQ(std::get<std::int64_t>(got[0].args[1]), -5);
  EXPECT_EQ(std::get<Data>(got[0].args[2]).bytes, std::string("\0\xff\n", 3));
  EXPECT_EQ(kindOf(got[0].args[3]), ValueKind::absent);
  EXPECT_EQ(std::get<SinkRef>(got[0].args[4]).id, 9u);
  EXPECT_EQ(got[1].kind, FrameKind::reply);
  EXPECT_EQ(std::get<Data>(got[1].args[0]).bytes, "{}");
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameDecoder, TiesDescriptorsToTheirFrames) {
  Message a;
  a.name = "importFilesWithRequest:files:reply:";
  a.args.emplace_back(FileHandles{});
  std::get<FileHandles>(a.args[0]).fds.push_back(devNull());
  std::get<FileHandles>(a.args[0]).fds.push_back(devNull());
  Message b;
  b.name = "x";
  b.args.emplace_back(FileHandle{devNull()});
  const std::string fa = frameBytes(a), fb = frameBytes(b);

  FrameDecoder d;
  std::vector<UniqueFd> first;
  first.push_back(devNull());
  first.push_back(devNull());
  // Frame a's tail and frame b's head arrive together, with b's descriptor.
  d.feed(std::string_view(fa).substr(0, 5), std::move(first));
  EXPECT_FALSE(d.next());
  std::vector<UniqueFd> second;
  second.push_back(devNull());
  d.feed(fa.substr(5) + fb.substr(0, 3), std::move(second));
  auto ma = decodeMessage(std::move(*d.next()));
  EXPECT_EQ(std::get<FileHandles>(ma.args[0]).fds.size(), 2u);
  EXPECT_FALSE(d.next());
  d.feed(fb.substr(3));
  auto mb = decodeMessage(std::move(*d.next()));
  EXPECT_TRUE(std::get<FileHandle>(mb.args[0]).fd.valid());
}

TEST(FrameDecoder, RefusesMalformedStreamsAndClosesTheirDescriptors) {
  const std::string head = R"({"args":[],"id":1,"name":"m"})";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t fds;
  };
  std::string oversize = rawFrame(1, 0, head);
  oversize[0] = 0x04;  // 64 MiB and more
  oversize[1] = 0x00;
  oversize[3] = 0x01;
  std::string headTooLong = rawFrame(1, 0, head);
  headTooLong[9] = static_cast<char>(head.size() + 1);
  std::string shortPrefix = rawFrame(1, 0, "");
  shortPrefix[3] = 1;
  const Case cases[] = {
      {"oversized frame", oversize, 0},
      {"unknown kind", rawFrame(9, 0, head), 0},
      {"too many declared descriptors", rawFrame(1, 251, head), 0},
      {"head longer than frame", headTooLong, 0},
      {"frame shorter than prefix", shortPrefix, 0},
      {"fewer descriptors than declared", rawFrame(1, 2, R"({"args":[{"files":2}],"id":1,"name":"m"})"), 1},
      {"more descriptors than declared", rawFrame(1, 1, R"({"args":[{"file":1}],"id":1,"name":"m"})"), 2},
      {"descriptors with no frame", rawFrame(1, 0, head), 1},
  };
  for (const Case& c : cases) {
    const std::size_t before = openFdCount();
    {
      FrameDecoder d;
      std::vector<UniqueFd> fds;
      for (std::size_t i = 0; i < c.fds; ++i) fds.push_back(devNull());
      bool refused = false;
      try {
        if (std::string(c.what) == "descriptors with no frame") {
          d.feed(c.bytes);
          ASSERT_TRUE(d.next());
          d.feed("", std::move(fds));
        } else {
          d.feed(c.bytes, std::move(fds));
        }
        while (d.next()) {
        }
      } catch (const IpcError& e) {
        refused = e.fault() == IpcFault::protocol;
      }
      EXPECT_TRUE(refused) << c.what;
      EXPECT_EQ(d.pendingFds(), 0u) << c.what;
    }
    EXPECT_EQ(openFdCount(), before) << c.what;
  }
}

TEST(MessageDecoding, RefusesHeadsThatDoNotDescribeTheFrame) {
  struct Case {
    std::string head;
    std::string blob;
    std::size_t fds;
  };
  const Case cases[] = {
      {"not json", "", 0},
      {"[]", "", 0},
      {R"({"args":[]})", "", 0},                                        // no id
      {R"({"args":[],"id":-1,"name":"m"})", "", 0},                     // negative id
      {R"({"args":[],"id":1})", "", 0},                                 // a call without a name
      {R"({"args":[{"text":4}],"id":1,"name":"m"})", "abc", 0},         // bytes beyond the blob
      {R"({"args":[{"text":2}],"id":1,"name":"m"})", "abc", 0},         // bytes nobody names
      {R"({"args":[{"int":1.5}],"id":1,"name":"m"})", "", 0},
      {R"({"args":[{"int":9223372036854775808}],"id":1,"name":"m"})", "", 0},
      {R"({"args":[{"file":2}],"id":1,"name":"m"})", "", 2},
      {R"({"args":[],"id":1,"name":"m"})", "", 1},                      // a descriptor nobody names
      {R"({"args":[{"what":1}],"id":1,"name":"m"})", "", 0},
      {R"({"args":[{"text":1,"data":1}],"id":1,"name":"m"})", "ab", 0},
      {R"({"args":[[[[[1]]]]],"id":1,"name":"m"})", "", 0},             // nested too deep
  };
  const std::size_t before = openFdCount();
  for (const Case& c : cases) {
    Frame f;
    f.kind = FrameKind::call;
    f.head = c.head;
    f.blob = c.blob;
    for (std::size_t i = 0; i < c.fds; ++i) f.fds.push_back(devNull());
    EXPECT_THROW(decodeMessage(std::move(f)), IpcError) << c.head;
  }
  EXPECT_EQ(openFdCount(), before);
}

TEST(FrameEncoding, RefusesFramesBeyondTheLimits) {
  EXPECT_THROW(encodeFramePrefix(FrameKind::call, 251, 10, 0), IpcError);
  EXPECT_THROW(encodeFramePrefix(FrameKind::call, 0, 10, kMaxFrameBytes), IpcError);
  EXPECT_NO_THROW(encodeFramePrefix(FrameKind::call, 250, 10, kMaxFrameBytes - 16));
}

// ---------------------------------------------------------------------------------------------
// Channels over real sockets

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;
  std::optional<ChannelEnd> end;

  Channel::Handlers handlers() {
    Channel::Handlers h;
    h.message = [this](Message&& m) {
      std::lock_guard l(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
    h.ended = [this](const ChannelEnd& e) {
      std::lock_guard l(mu);
      end = e;
      cv.notify_all();
    };
    return h;
  }
  bool waitMessages(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return messages.size() >= n; });
  }
  std::optional<ChannelEnd> waitEnd() {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return end.has_value(); });
    return end;
  }
};

std::pair<UniqueFd, UniqueFd> socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// A started server and client channel over one socket pair, each with its inbox.
struct ChannelPair {
  Inbox serverIn, clientIn;
  std::unique_ptr<Channel> server, client;
  explicit ChannelPair(ChannelLimits serverLimits = {}) {
    auto [a, b] = socketPair();
    server = std::make_unique<Channel>(std::move(a), ChannelRole::server, std::move(serverLimits));
    client = std::make_unique<Channel>(std::move(b), ChannelRole::client);
    client->start(clientIn.handlers());
    server->start(serverIn.handlers());
  }
};

TEST(Channel, CarriesLargeDataAndDescriptorsInOrder) {
  ChannelPair pair;
  Channel& client = *pair.client;
  Inbox& serverIn = pair.serverIn;

  const std::string big(3 * 1024 * 1024 + 7, 'x');
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    Message m;
    m.id = i;
    m.name = "m";
    m.args.emplace_back(Data{i == 2 ? big : std::string("small")});
    if (i == 3) m.args.emplace_back(FileHandle{duplicateForSending(writeEnd.get())});
    client.send(m);
  }
  ASSERT_TRUE(serverIn.waitMessages(3));
  std::lock_guard l(serverIn.mu);
  EXPECT_EQ(serverIn.messages[0].id, 1u);
  EXPECT_EQ(std::get<Data>(serverIn.messages[1].args[0]).bytes, big);
  // The received descriptor is a working copy of the sender's pipe end.
  const int got = std::get<FileHandle>(serverIn.messages[2].args[1]).fd.get();
  ASSERT_EQ(::write(got, "ok", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(readEnd.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  EXPECT_TRUE(::fcntl(got, F_GETFD) & FD_CLOEXEC);
}

TEST(Channel, ReportsWhetherTheStreamEndedBeforeTheWelcome) {
  {
    auto [a, b] = socketPair();
    Inbox in;
    Channel client(std::move(b), ChannelRole::client);
    client.start(in.handlers());
    a.reset();  // the server closes without a welcome
    auto end = in.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, EndReason::endOfStream);
    EXPECT_FALSE(end->afterWelcome);
    EXPECT_THROW(client.send(Message{}), IpcError);
  }
  {
    auto [a, b] = socketPair();
    Inbox in, serverIn;
    auto server = std::make_unique<Channel>(std::move(a), ChannelRole::server);
    Channel client(std::move(b), ChannelRole::client);
    client.start(in.handlers());
    server->start(serverIn.handlers());
    server.reset();
    auto end = in.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, EndReason::endOfStream);
    EXPECT_TRUE(end->afterWelcome);
  }
}

TEST(Channel, EndsOnAWrongDescriptorCountWithoutLeaking) {
  const std::size_t before = openFdCount();
  {
    auto [a, b] = socketPair();
    Inbox in;
    Channel server(std::move(a), ChannelRole::server);
    server.start(in.handlers());
    // A peer that declares one descriptor and sends three.
    const std::string bytes = rawFrame(1, 1, R"({"args":[{"file":1}],"id":1,"name":"m"})");
    UniqueFd x = devNull(), y = devNull(), z = devNull();
    int fds[3] = {x.get(), y.get(), z.get()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ASSERT_EQ(::sendmsg(b.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    auto end = in.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, EndReason::protocolError);
    std::lock_guard l(in.mu);
    EXPECT_TRUE(in.messages.empty());
  }
  EXPECT_EQ(openFdCount(), before);
}

TEST(Channel, ShutdownAndDestructionFromAHandlerAreSafe) {
  auto [a, b] = socketPair();
  Inbox serverIn;
  Channel server(std::move(a), ChannelRole::server);
  server.start(serverIn.handlers());
  std::promise<void> destroyed;
  auto client = std::make_shared<std::unique_ptr<Channel>>(std::make_unique<Channel>(std::move(b), ChannelRole::client));
  Channel::Handlers h;
  h.message = [client, &destroyed](Message&&) {
    client->reset();  // the handle goes away on its own reader thread
    destroyed.set_value();
  };
  (*client)->start(std::move(h));
  Message m;
  m.kind = FrameKind::oneWay;
  m.name = "runProgress:";
  server.send(m);
  EXPECT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  auto end = serverIn.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::endOfStream);
}

TEST(Channel, SendsNeverWaitForAPeerThatStopsReadingAndTheStallEndsIt) {
  auto [a, b] = socketPair();
  Inbox in;
  ChannelLimits limits;
  limits.stallLimit = 200ms;
  Channel server(std::move(a), ChannelRole::server, limits);
  server.start(in.handlers());
  // The peer (b) reads nothing: far more than the socket holds is accepted at once.
  Message m;
  m.kind = FrameKind::oneWay;
  m.name = "runProgress:";
  m.args.emplace_back(Data{std::string(4 * 1024 * 1024, 'p')});
  for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(server.send(m));
  auto end = in.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::timedOut);
  EXPECT_EQ(end->detail, "the peer stopped reading");
  EXPECT_THROW(server.send(m), IpcError);
}

TEST(Channel, ConcurrentSendsArriveWholeAndInEachSendersOrder) {
  ChannelPair pair;
  Channel& client = *pair.client;
  Inbox& serverIn = pair.serverIn;
  constexpr int kSenders = 6, kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&client, t] {
      for (int i = 0; i < kEach; ++i) {
        Message m;
        m.id = static_cast<std::uint64_t>(t * 1000 + i);
        m.name = "m";
        // Sizes from a few bytes to more than a socket buffer, so writes are cut and queued.
        const std::size_t size = 1 + static_cast<std::size_t>((t * 7919 + i * 104729) % (300 * 1024));
        m.args.emplace_back(Data{std::string(size, static_cast<char>('a' + t))});
        client.send(m);
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(serverIn.waitMessages(kSenders * kEach));
  std::lock_guard l(serverIn.mu);
  std::vector<int> next(kSenders, 0);
  for (const auto& m : serverIn.messages) {
    const int t = static_cast<int>(m.id / 1000), i = static_cast<int>(m.id % 1000);
    ASSERT_LT(t, kSenders);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    const auto& bytes = std::get<Data>(m.args.at(0)).bytes;
    EXPECT_EQ(bytes.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
  }
  EXPECT_FALSE(serverIn.end);
}

TEST(Channel, AHandlerThatThrowsEndsTheChannelAsItsOwnFailureNotThePeers) {
  auto [a, b] = socketPair();
  Inbox clientIn;
  Channel client(std::move(b), ChannelRole::client);
  client.start(clientIn.handlers());
  std::promise<ChannelEnd> ended;
  Channel server(std::move(a), ChannelRole::server);
  Channel::Handlers h;
  h.message = [&server](Message&&) {
    // The handler's own send fails (too many descriptors), and it lets the failure escape.
    Message tooMany;
    tooMany.kind = FrameKind::reply;
    FileHandles files;
    for (std::size_t i = 0; i <= kMaxFrameFds; ++i) files.fds.emplace_back();
    tooMany.args.emplace_back(std::move(files));
    server.send(tooMany);
  };
  h.ended = [&ended](const ChannelEnd& e) { ended.set_value(e); };
  server.start(std::move(h));
  Message m;
  m.name = "m";
  client.send(m);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const ChannelEnd end = f.get();
  EXPECT_EQ(end.reason, EndReason::handlerFailed);
  EXPECT_NE(end.detail.find("file handle"), std::string::npos) << end.detail;
  auto clientEnd = clientIn.waitEnd();
  ASSERT_TRUE(clientEnd);
  EXPECT_EQ(clientEnd->reason, EndReason::endOfStream);
}

TEST(Channel, AClientThatConnectsItselfReportsNoListenerNoWelcomeAndARefusedPeer) {
  TempFolder t;
  EnvVar dir("NIMBAR_SOCKET_DIR", t.path + "/sock");
  ChannelLimits limits;
  limits.welcomeLimit = 150ms;
  {
    // Nobody listens.
    Inbox in;
    checkSocketFolder(t.path + "/sock", true, ::geteuid());
    Channel c(socketPath("absent"), limits);
    c.start(in.handlers());
    auto end = in.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, EndReason::unreachable);
    EXPECT_FALSE(end->afterWelcome);
    EXPECT_NE(end->detail.find("ipc: peer unreachable: "), std::string::npos) << end->detail;
  }
  // A listener that accepts but never says a word (the socket stays in its queue).
  Listener silent(socketPath("silent"));
  for (const bool admit : {true, false}) {
    Inbox in;
    Channel c(silent.path(), limits);
    auto h = in.handlers();
    h.admit = [admit](const PeerCredentials& p) { return admit && p.uid == ::geteuid(); };
    c.start(std::move(h));
    auto end = in.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, admit ? EndReason::timedOut : EndReason::refused);
    EXPECT_FALSE(end->afterWelcome);
  }
}

TEST(Channel, ALargeFrameReservesTheBudgetAndOneBeyondItEndsItsChannel) {
  auto budget = std::make_shared<FrameBudget>(3 * 1024 * 1024);
  ChannelLimits limits;
  limits.budget = budget;
  for (const std::size_t size : {std::size_t{2 * 1024 * 1024}, std::size_t{4 * 1024 * 1024}}) {
    ChannelPair pair(limits);
    Channel& client = *pair.client;
    Inbox& serverIn = pair.serverIn;
    Message m;
    m.name = "m";
    m.args.emplace_back(Data{std::string(size, 'x')});
    if (size < budget->limit()) {
      // The second fits only once the first has given its reservation back.
      client.send(m);
      client.send(m);
      ASSERT_TRUE(serverIn.waitMessages(2));
    } else {
      try {
        client.send(m);
      } catch (const IpcError&) {
        // The server may have cut the stream off before the last bytes left.
      }
      auto end = serverIn.waitEnd();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->reason, EndReason::overloaded);
      EXPECT_NE(end->detail.find("larger than the budget for frames in flight"), std::string::npos) << end->detail;
    }
  }
}

TEST(Channel, APeerThatStopsMidFrameLosesItsReservationAfterTheStallLimit) {
  auto budget = std::make_shared<FrameBudget>(3 * 1024 * 1024);
  ChannelLimits limits;
  limits.budget = budget;
  limits.stallLimit = 200ms;
  auto [a, b] = socketPair();
  Inbox in;
  Channel server(std::move(a), ChannelRole::server, limits);
  server.start(in.handlers());
  Message m;
  m.name = "m";
  m.args.emplace_back(Data{std::string(2 * 1024 * 1024, 'x')});
  const std::string bytes = frameBytes(m);
  const std::string_view half(bytes.data(), bytes.size() / 2);
  for (std::size_t sent = 0; sent < half.size();) {
    const ssize_t n = ::send(b.get(), half.data() + sent, half.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  auto end = in.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::timedOut);
  EXPECT_NE(end->detail.find("stopped sending in the middle of a frame"), std::string::npos) << end->detail;
  EXPECT_EQ(budget->inUse(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(Listener, WelcomesAdmittedPeersAndClosesOnOthersUnwelcomed) {
  TempFolder t;
  EnvVar dir("NIMBAR_SOCKET_DIR", t.path + "/sock");
  std::atomic<bool> admit{true};
  std::mutex mu;
  std::condition_variable acceptedCv;
  std::vector<std::unique_ptr<Channel>> accepted;
  std::vector<std::shared_ptr<Inbox>> inboxes;
  Listener l(socketPath("svc"));
  l.start([&](const PeerCredentials& p) { return admit.load() && p.uid == ::geteuid(); },
          [&](std::unique_ptr<Channel> c, const PeerCredentials&) {
            auto in = std::make_shared<Inbox>();
            c->start(in->handlers());
            std::lock_guard g(mu);
            inboxes.push_back(in);
            accepted.push_back(std::move(c));
            acceptedCv.notify_all();
          });
  {
    Inbox in;
    Channel c(connectTo(l.path()), ChannelRole::client);
    EXPECT_EQ(c.peer().uid, ::geteuid());
    c.start(in.handlers());
    Message m;
    m.name = "hello";
    c.send(m);
    std::shared_ptr<Inbox> sin;
    {
      std::unique_lock g(mu);
      ASSERT_TRUE(acceptedCv.wait_for(g, 10s, [&] { return !inboxes.empty(); }));
      sin = inboxes[0];
    }
    ASSERT_TRUE(sin->waitMessages(1));
  }
  admit = false;
  Inbox in;
  Channel c(connectTo(l.path()), ChannelRole::client);
  c.start(in.handlers());
  auto end = in.waitEnd();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->afterWelcome);
  l.stop();
  EXPECT_FALSE(fs::exists(l.path()));
  try {
    connectTo(l.path());
    ADD_FAILURE();
  } catch (const IpcError& e) {
    EXPECT_EQ(e.fault(), IpcFault::unreachable);
  }
}

TEST(Listener, ReplacesAStaleSocketButNotALiveOne) {
  TempFolder t;
  EnvVar dir("NIMBAR_SOCKET_DIR", t.path);
  const std::string path = socketPath("svc");
  {
    Listener first(path);
    EXPECT_THROW(Listener second(path), IpcError);
  }
  // A socket file whose listener died.
  {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  EXPECT_NO_THROW(Listener again(path));
  auto anon = Listener::anonymous();
  EXPECT_TRUE(fs::exists(anon->path()));
}

}  // namespace
}  // namespace nimbar::ipc
