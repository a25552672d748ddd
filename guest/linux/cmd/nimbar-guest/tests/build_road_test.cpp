// The build road end to end: the built program as a test instance on a socketpair link with a
// temporary root, driven by a small host end on kit/guestlink.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/agent/tests/harness.h"
#include "guest/linux/internal/link/tests/host_end.h"

namespace nimbar::guest::cmd {
namespace {

using agent::testing::HostConn;
using agent::testing::is;
using agent::testing::statusOf;
using namespace std::chrono_literals;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// The program's standard output, gathered on a thread until it ends.
struct Output {
  explicit Output(int fd) : fd_(fd), thread_([this] {
    char buf[4096];
    for (;;) {
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }) {}
  ~Output() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  bool waitFor(const std::string& s, std::chrono::milliseconds within = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (text_.find(s) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

std::unique_ptr<HostConn> openStream(link::testing::HostEnd& host, std::uint32_t port, const task::Context& ctx) {
  for (int i = 0; i < 200; ++i) {
    auto o = host.open(port);
    if (o.socket) return std::make_unique<HostConn>(std::move(*o.socket), ctx);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "port " << port << " never accepted";
  return nullptr;
}

// A control stream and its hello; tried again while the guest still holds an earlier control
// connection (it refuses a second one until the first has gone).
std::unique_ptr<HostConn> control(link::testing::HostEnd& host, const task::Context& ctx, GuestHello& hello) {
  for (int i = 0; i < 100; ++i) {
    auto c = openStream(host, 1020, ctx);
    if (!c) return nullptr;
    auto m = c->read(2000ms);
    if (auto* h = is<GuestHello>(m)) {
      hello = *h;
      return c;
    }
  }
  ADD_FAILURE() << "no hello on the control channel";
  return nullptr;
}

TEST(GuestBuildRoad, TheRealProgramServesABuildVMOverTheGuestLink) {
  task::Context ctx;
  const std::size_t before = openDescriptors();
  const auto root = std::filesystem::temp_directory_path() / ("guest-road-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "etc/nimbar");
  std::filesystem::create_directories(root / "proc/net");
  std::filesystem::create_directories(root / "root");
  std::filesystem::create_directories(root / "usr/bin");
  std::ofstream(root / "etc/os-release") << "ID=test\nPRETTY_NAME=\"Road Test OS\"\n";
  std::ofstream(root / "etc/nimbar/image.json") << R"({"imageId":"img_01HZY5G1K6ZP3Q7W8X9V0A1B2C"})";
  std::ofstream(root / "proc/stat") << "cpu 1\nbtime 1700000000\n";
  std::ofstream(root / "proc/net/route")
      << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
         "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  std::ofstream(root / "usr/bin/helper") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((root / "usr/bin/helper").c_str(), 04755), 0);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 clears close-on-exec
  std::vector<std::string> env{"NIMBAR_GUEST_LINK_FD=3", "NIMBAR_GUEST_ROOT=" + root.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = NIMBAR_GUEST_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  ::close(out[1]);
  Output output(out[0]);

  {
    link::testing::HostEnd host{UniqueFd(pair[0])};
    host.start();
    ASSERT_TRUE(host.waitLive());

    GuestHello h;
    auto control = cmd::control(host, ctx, h);
    ASSERT_TRUE(control);
    EXPECT_EQ(h.os, "Road Test OS");
    EXPECT_EQ(h.imageId, "img_01HZY5G1K6ZP3Q7W8X9V0A1B2C");
    EXPECT_EQ(h.bootTime, 1700000000LL * 1000000);
    EXPECT_EQ(h.guestVersion, "0.0.0");
    EXPECT_EQ(h.guestInstanceId.size(), 32u);
    EXPECT_EQ(h.nextAnswer, 1);
    auto events = openStream(host, 1022, ctx);
    ASSERT_TRUE(events);

    control->send(HostControlMessage{ConfigureBuild{"build_1", "", {{"GREETING", "hello from the build"}}}});
    EXPECT_EQ(statusOf(control->answer()), "ready");  // answer 1

    ProvisionStep step;
    step.index = 1;
    step.name = "greet";
    step.script = "echo \"$GREETING\"\necho warn >&2\nexit 3\n";
    step.timeoutMs = 20000;
    control->send(HostControlMessage{step});
    auto result = control->answer();  // answer 2
    ASSERT_NE(is<StepResult>(result), nullptr) << statusOf(result) << output.text();
    EXPECT_EQ(is<StepResult>(result)->exitCode, 3);
    EXPECT_EQ(is<StepResult>(result)->lastEventSequence, 2);
    std::string stdoutText, stderrText;
    for (std::int64_t seq = 1; seq <= 2; ++seq) {
      auto f = events->frame();
      ASSERT_TRUE(f);
      auto e = GuestEventMessage::decode(*f);
      EXPECT_EQ(e.sequence, seq);
      const auto& so = std::get<StepOutput>(e.body);
      (so.stream == StepOutputStream::stdout ? stdoutText : stderrText) += std::string(asText(so.data));
      events->sendBytes(HostConn::encode(EventAcknowledgement{seq}.frame()));
    }
    EXPECT_EQ(stdoutText, "hello from the build\n");
    EXPECT_EQ(stderrText, "warn\n");

    control->send(HostControlMessage{CollectManifest{}});
    auto manifest = control->answer();  // answer 3
    ASSERT_NE(is<GuestManifest>(manifest), nullptr) << statusOf(manifest) << output.text();
    EXPECT_EQ(is<GuestManifest>(manifest)->setuidFiles, (std::vector<ManifestSetuidFile>{{"/usr/bin/helper", "4755"}}));
    EXPECT_FALSE(is<GuestManifest>(manifest)->packages.empty());  // this machine's dpkg-query

    std::ofstream(root / "root/.bash_history") << "secret\n";
    control->send(HostControlMessage{CleanImage{""}});
    EXPECT_EQ(statusOf(control->answer()), "cleaned");  // answer 4
    EXPECT_FALSE(std::filesystem::exists(root / "root/.bash_history"));

    // The control stream closed and opened again: the same host session gets the kept answers
    // again, the ones a host message confirmed among them.
    control->close();
    control.reset();
    auto again = cmd::control(host, ctx, h);
    ASSERT_TRUE(again);
    EXPECT_EQ(h.nextAnswer, 1);
    EXPECT_EQ(statusOf(again->answer()), "ready");
    EXPECT_NE(is<StepResult>(again->answer()), nullptr);
    EXPECT_NE(is<GuestManifest>(again->answer()), nullptr);
    EXPECT_EQ(statusOf(again->answer()), "cleaned");
    again.reset();

    // A new host session: only the answer no host message confirmed comes again.
    host.restart();
    ASSERT_TRUE(host.waitLive());
    auto fresh = cmd::control(host, ctx, h);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(h.nextAnswer, 4);
    EXPECT_EQ(statusOf(fresh->answer()), "cleaned");

    fresh->send(HostControlMessage{Poweroff{}});
    EXPECT_TRUE(output.waitFor("nimbar-guest: poweroff (test)\n"));
    int status = 0;
    if (!output.waitFor("poweroff (test)", 1ms)) ::kill(pid, SIGKILL);  // never wait for ever
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << output.text();
  }
  output.finish();
  const std::string text = output.text();
  EXPECT_NE(text.find("nimbar-guest 0.0.0\n"), std::string::npos);
  EXPECT_NE(text.find("nimbar-guest: configured build build_1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nimbar-guest: step 1 (greet) ended with 3 after "), std::string::npos) << text;
  EXPECT_NE(text.find("nimbar-guest: powering off\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot grow the root disk"), std::string::npos) << text;
  std::filesystem::remove_all(root);
  EXPECT_EQ(openDescriptors(), before + 1);  // the output pipe, closed with `output`
}

}  // namespace
}  // namespace nimbar::guest::cmd
