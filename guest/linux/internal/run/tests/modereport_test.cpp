#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/modereport.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

void send(const std::string& path, std::string_view text) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
}

// Delivered modes, waited for with a deadline.
class Delivered {
 public:
  void add(std::string_view mode) {
    {
      std::lock_guard lock(mu_);
      modes_.emplace_back(mode);
    }
    cv_.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return modes_.size() >= count; });
    return modes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> modes_;
};

TEST(ModeReports, DeliversKnownModesAndDropsRepeatsWithinTheGap) {
  TempRoot root;
  std::string path = root / "run/nimbar-guest/mode.sock";
  root.write("run/nimbar-guest/mode.sock", "stale");
  auto socket = listenModeSocket(path, ::getuid(), ::getgid());
  ASSERT_TRUE(socket) << socket.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Delivered delivered;
  std::atomic<std::int64_t> nowMs{0};
  auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
  auto reports = std::make_unique<ModeReports>(std::move(*socket), path, DefaultModeRepeatGap,
                                              [&]() -> ModeReports::OnMode { return [&](std::string_view m) { delivered.add(m); }; },
                                              clock);
  for (const char* m : {"plan", "Plan", "plan", "plan ", "", "default", "plan"}) send(path, m);
  send(path, std::string(65, 'a'));
  EXPECT_EQ(delivered.waitFor(3), (std::vector<std::string>{"plan", "default", "plan"}));
  nowMs = 999;
  send(path, "plan");
  send(path, "acceptEdits");
  EXPECT_EQ(delivered.waitFor(4).back(), "acceptEdits");
  nowMs = 2000;
  send(path, "acceptEdits");
  EXPECT_EQ(delivered.waitFor(5), (std::vector<std::string>{"plan", "default", "plan", "acceptEdits", "acceptEdits"}));

  reports->close();
  reports->close();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  reports.reset();
}

TEST(ModeReports, ALinkInPlaceOfTheFolderIsRefused) {
  TempRoot root;
  ASSERT_EQ(::mkdir((root / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "run").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root / "real").c_str(), (root / "run/nimbar-guest").c_str()), 0);
  auto socket = listenModeSocket(root / "run/nimbar-guest/mode.sock", ::getuid(), ::getgid());
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().text(), "the folder of the mode socket is not a folder");
  EXPECT_FALSE(std::filesystem::exists(root / "real/mode.sock"));
}

}  // namespace
}  // namespace nimbar::guest::run
