#include "platform/qemu/qemu_process.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdlib.h>

#include "platform/qemu/qmp_client.h"

namespace nimbar::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (result.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out");
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(10ms);
  }
  return result.get();
}

// Open descriptors but the listing's own.
std::set<int> ourDescriptors() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    const auto target = fs::read_symlink(e.path(), gone);
    if (!gone && target.string().find("/fd") == std::string::npos) out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

std::set<pid_t> ourChildren() {
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

struct QemuProcessTest : ::testing::Test {
  fs::path folder = fs::temp_directory_path() / ("qemu-process-" + std::to_string(::getpid()));
  asio::io_context io;
  // The reactor's own descriptors exist from the first descriptor object on: made here, so the
  // tests' before-and-after counts see only what a test leaks.
  asio::posix::stream_descriptor warmUp{io};
  QemuProcessTest() { fs::create_directories(folder); }
  ~QemuProcessTest() override { fs::remove_all(folder); }

  // A socketpair whose second end goes to fake-qemu as its QMP socket at `child`.
  std::pair<UniqueFd, UniqueFd> pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }
};

TEST_F(QemuProcessTest, FakeQemuGetsExactlyItsDescriptorsSpeaksQmpAndLeavesNothing) {
  const auto before = ourDescriptors();
  ::setenv("NIMBAR_FAKE_QEMU_FDS", (folder / "fds").c_str(), 1);
  ::setenv("NIMBAR_FAKE_QEMU", "normal", 1);
  {
    auto [ours, theirs] = pair();
    auto [extraOurs, extraTheirs] = pair();
    QemuProcessOptions options;
    options.program = FAKE_QEMU;
    options.arguments = {"-chardev", "socket,id=qmp,fd=3", "-S"};
    options.descriptors = {{theirs.get(), 3}, {extraTheirs.get(), 7}};
    options.pidFile = folder / "vm-1.pid";
    QemuProcess qemu(io.get_executor(), options);
    theirs.reset();
    extraTheirs.reset();
    ::unsetenv("NIMBAR_FAKE_QEMU_FDS");

    std::vector<std::string> events;
    QmpClient client(asio::make_strand(io), std::move(ours),
                     [&](const QmpMessage& m) { events.push_back(m.event); }, {});
    run(io, client.handshake());
    EXPECT_EQ(run(io, client.execute("cont")), "{}");
    try {
      run(io, client.execute("no-such-command"));
      ADD_FAILURE() << "answered";
    } catch (const QmpError& e) {
      EXPECT_EQ(std::string(e.what()), "The command was not found");
      EXPECT_FALSE(e.connectionLost());
    }
    EXPECT_EQ(events, std::vector<std::string>{"RESUME"});
    std::ifstream pidFile(options.pidFile);
    pid_t written = 0;
    std::uint64_t started = 0;
    pidFile >> written >> started;
    EXPECT_EQ(written, qemu.pid());
    EXPECT_EQ(started, processStartTime(qemu.pid()).value_or(1));

    EXPECT_EQ(run(io, client.execute("quit")), "{}");
    EXPECT_EQ(run(io, qemu.exited()), 0);
    try {
      run(io, client.execute("cont"));
      ADD_FAILURE() << "answered";
    } catch (const QmpError& e) {
      EXPECT_TRUE(e.connectionLost()) << e.what();
    }
    EXPECT_EQ(events.back(), "SHUTDOWN");
  }
  io.restart();
  io.run_for(50ms);
  std::ifstream fds(folder / "fds");
  std::set<int> handed;
  for (int fd; fds >> fd;) handed.insert(fd);
  EXPECT_EQ(handed, (std::set<int>{0, 1, 2, 3, 7}));
  EXPECT_FALSE(fs::exists(folder / "vm-1.pid"));
  EXPECT_TRUE(ourChildren().empty());
  EXPECT_EQ(ourDescriptors(), before);
}

TEST_F(QemuProcessTest, KeepsTheLastStderrLinesAndDropKillsAndCollects) {
  ::setenv("NIMBAR_FAKE_QEMU", "stderr-exit", 1);
  {
    QemuProcessOptions options;
    options.program = FAKE_QEMU;
    options.stderrLines = 1;
    QemuProcess qemu(io.get_executor(), options);
    EXPECT_EQ(run(io, qemu.exited()), 1);
    // The exit may come before the last bytes of the pipe were read.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (qemu.lastStderrLine().empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    EXPECT_EQ(qemu.stderrLines(), std::vector<std::string>{"fake-qemu: could not open the root disk: Permission denied"});
  }
  ::setenv("NIMBAR_FAKE_QEMU", "silent", 1);
  auto [ours, theirs] = pair();
  {
    QemuProcessOptions options;
    options.program = FAKE_QEMU;
    options.arguments = {"-chardev", "socket,id=qmp,fd=3"};
    options.descriptors = {{theirs.get(), 3}};
    QemuProcess qemu(io.get_executor(), options);
    EXPECT_EQ(ourChildren(), std::set<pid_t>{qemu.pid()});
  }
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ourChildren().empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  EXPECT_TRUE(ourChildren().empty());
}

TEST_F(QemuProcessTest, AMissingProgramFailsTheStart) {
  QemuProcessOptions options;
  options.program = "/nonexistent/qemu-system-x86_64";
  EXPECT_THROW(QemuProcess(io.get_executor(), options), std::system_error);
  EXPECT_TRUE(ourChildren().empty());
}

}  // namespace
}  // namespace nimbar::platform
