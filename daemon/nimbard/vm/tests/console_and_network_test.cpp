// The console capture (lines, cuts, the log and its cap) and the network pair and drain, over
// real sockets and files.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon/nimbard/vm/console_capture.h"
#include "daemon/nimbard/vm/network_drain.h"
#include "daemon/nimbard/vm/tests/vm_fixture.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An io_context on its own thread, as the daemon runs it.
struct Loop {
  asio::io_context io;
  asio::posix::stream_descriptor warmUp{io};  // the reactor's own descriptors exist from here on
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::jthread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
  }
};

class Console : public testing::VMFolder {
 protected:
  Loop loop;
  std::mutex lock;
  std::vector<ConsoleLine> lines;
  EpochMicroseconds clock = 1'500'000;

  std::unique_ptr<ConsoleCapture> capture() {
    return std::make_unique<ConsoleCapture>(
        loop.io.get_executor(), dir_ / "console.log",
        [this](const ConsoleLine& line) {
          std::lock_guard hold(lock);
          lines.push_back(line);
        },
        [this] { return clock; });
  }
  static void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::vector<std::pair<std::size_t, bool>> shapes() {
    std::lock_guard hold(lock);
    std::vector<std::pair<std::size_t, bool>> out;
    for (const auto& l : lines) out.emplace_back(l.text.size(), l.truncated);
    return out;
  }
  std::string log() {
    std::ifstream in(dir_ / "console.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(Console, CutsLinesEndsThemAtFinishAndWritesTheLog) {
  auto c = capture();
  c->note("VM configuration: cpus=2");
  send(c->writeFd(), "a\r\nb\n\na\r\r\n");
  send(c->writeFd(), std::string(40'000, 'x'));
  send(c->writeFd(), "\n" + std::string(16384, 'y') + "\n");
  // A two-byte character cut by the limit: its halves end one line and start the next.
  send(c->writeFd(), std::string(16383, 'z') + "\xC3\xA9" + "end");
  c->finish();
  c->finish();
  c->logOnly("after the finish");
  const std::vector<std::pair<std::size_t, bool>> expected{
      {24, false}, {1, false}, {1, false}, {0, false}, {2, false}, {16384, true}, {16384, true}, {7232, false},
      {16384, true}, {0, false}, {16386, true}, {6, false}};
  EXPECT_EQ(shapes(), expected);
  std::lock_guard hold(lock);
  EXPECT_EQ(lines[4].text, "a\r");
  EXPECT_TRUE(lines[10].text.ends_with("\xEF\xBF\xBD")) << lines[10].text.substr(16380);
  EXPECT_EQ(lines[11].text, "\xEF\xBF\xBD" "end");
  const std::string text = log();
  EXPECT_TRUE(text.starts_with("1970-01-01T00:00:01.500000Z VM configuration: cpus=2\n1970-01-01T00:00:01.500000Z a\n"));
  EXPECT_NE(text.find("1970-01-01T00:00:01.500000Z \n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" \xEF\xBF\xBD" "end\n"));
  EXPECT_EQ(text.find("after the finish"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "console.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Console, TimeStamps) {
  EXPECT_EQ(ConsoleLine::timestamp(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(ConsoleLine::timestamp(1'500'000), "1970-01-01T00:00:01.500000Z");
}

TEST_F(Console, AnExistingLogOrAMissingFolderRefusesAndLeavesNothingOpen) {
  const int before = testing::openDescriptorCount();
  write(dir_ / "console.log", "old");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.log");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {{dir_ / "console.log", "Nimbar could not open console.log: File exists."},
               {dir_ / "link.log", "Nimbar could not open link.log: File exists."},
               {dir_ / "missing" / "console.log", "Nimbar could not open console.log: No such file or directory."}};
  for (const auto& c : cases) {
    try {
      ConsoleCapture(loop.io.get_executor(), c.path, {}, [] { return EpochMicroseconds{0}; });
      ADD_FAILURE() << c.path;
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(log(), "old");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(Console, TheLogStopsAtItsCapWithOneNoteAndTheSinkGetsEverything) {
  auto c = capture();
  const std::string line(16000, 'q');
  std::string chunk;
  for (int i = 0; i < 64; ++i) chunk += line + "\n";
  // 5,000 lines of about 16 kB: some 80 MB, more than the 64 MiB cap.
  for (int i = 0; i < 79; ++i) send(c->writeFd(), chunk);
  c->finish();
  EXPECT_EQ(shapes().size(), 79u * 64u);
  const auto size = fs::file_size(dir_ / "console.log");
  EXPECT_LE(size, ConsoleCapture::maxLogBytes + 200);
  EXPECT_GT(size, ConsoleCapture::maxLogBytes - 20'000);
  EXPECT_TRUE(log().ends_with(" The console log reached its limit of 64 MiB; later lines are left out of it.\n"));
}

class Network : public ::testing::Test {
 protected:
  Loop loop;

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(loop.io, std::move(work), asio::use_future).get();
  }
};

TEST_F(Network, PairEndsCloseOnceAndTheVMEndRefusesOnceClosed) {
  const int before = testing::openDescriptorCount();
  {
    NetworkSocketPair pair;
    EXPECT_GE(pair.vmEnd(), 0);
    EXPECT_GE(pair.hostEnd(), 0);
    EXPECT_EQ(pair.vmDescriptor(), pair.vmEnd());
    pair.closeVMEnd();
    pair.closeVMEnd();
    EXPECT_EQ(pair.vmEnd(), -1);
    try {
      pair.vmDescriptor();
      ADD_FAILURE();
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.message(), "The VM end of the network socket pair is closed.");
    }
    pair.closeHostEnd();
    EXPECT_EQ(pair.hostEnd(), -1);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(Network, TheDrainCountsEveryFrameAndClosesTheHostEndOnDetach) {
  const int before = testing::openDescriptorCount();
  {
    auto pair = std::make_shared<NetworkSocketPair>();
    DrainingNetworkAttacher attacher(loop.io.get_executor());
    auto drain = run(attacher.attach(pair, VMID("vm-1"), LinuxVMRole::run, "52:54:00:00:00:01"));
    const std::string frame(1500, 'f');
    for (int i = 0; i < 200; ++i) ASSERT_EQ(::send(pair->vmEnd(), frame.data(), frame.size(), 0), 1500);
    auto* counted = dynamic_cast<NetworkDrain*>(drain.get());
    ASSERT_NE(counted, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counted->drainedCount() < 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(counted->drainedCount(), 200u);
    run(drain->detach());
    EXPECT_EQ(pair->hostEnd(), -1);
    EXPECT_EQ(::send(pair->vmEnd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL), -1);
    EXPECT_EQ(counted->drainedCount(), 200u);

    pair->closeVMEnd();
    try {
      run(attacher.attach(pair, VMID("vm-2"), LinuxVMRole::goldenBuild, "x"));
      ADD_FAILURE();
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.message(), "Nimbar could not prepare the VM's network socket pair.");
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (testing::openDescriptorCount() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace nimbar::daemon
