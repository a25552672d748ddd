#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/session.h"
#include "guest/linux/internal/run/tests/temp_root.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

using testing::TempRoot;

TEST(StatSession, ReadsTheFourthFieldAfterTheLastParenthesis) {
  struct Case {
    std::string_view line;
    std::optional<pid_t> sid;
  };
  const Case cases[] = {
      {"42 (bash) S 1 42 42 34816 42 4194560", 42},
      {"77 (a) b (c) ) S 1 70 71 0 -1", 71},
      {"77 (x)\tS  1\t70   9\n", 9},
      {"77 (x) S 1 70", std::nullopt},
      {"77 (x) S 1 70 nine 0", std::nullopt},
      {"77 x S 1 70 71", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statSession(c.line), c.sid) << c.line;
}

// A child of this test that waits until it is killed; reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(bool newSession) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (newSession) ::setsid();
      for (;;) ::pause();
    }
    handle_.reset(openPidfd(pid_));
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // True when the process exits within the deadline.
  bool exits(std::chrono::milliseconds within = std::chrono::milliseconds(5000)) const {
    pollfd p{handle_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }

 private:
  pid_t pid_;
  UniqueFd handle_;
};

TEST(ProcSessions, FakeTableFindsMembersAndLeavesAReusedIdAlone) {
  TempRoot proc;
  proc.write("1/stat", "1 (init) S 0 1 500 0");
  proc.write("0/stat", "0 (x) S 0 1 500 0");
  proc.write("self/stat", "9 (x) S 0 1 500 0");
  proc.write("200/stat", "200 (evil) x 1 2 3) S 1 200 500 0 -1");
  proc.write("300/stat", "300 (other) S 1 300 301 0");
  proc.write("400/other", "");  // gone: no stat file
  auto members = sessionMembers(proc.path(), 500);
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, std::vector<pid_t>{200});
  EXPECT_FALSE(sessionMembers(proc / "missing", 500));

  // A live process whose id the table gives to another session is not signalled; once the
  // table says it is a member, it is.
  Sleeper child(false);
  std::string dir = std::to_string(child.pid());
  proc.write(dir + "/stat", dir + " (sleep) S 1 1 777 0");
  EXPECT_TRUE(signalMember(proc.path(), child.pid(), 500, SIGKILL));
  EXPECT_FALSE(child.exits(std::chrono::milliseconds(50)));
  proc.write(dir + "/stat", dir + " (sleep) S 1 1 500 0");
  EXPECT_TRUE(signalMember(proc.path(), child.pid(), 500, SIGKILL));
  EXPECT_TRUE(child.exits());
  // Gone processes are no failure.
  EXPECT_TRUE(signalMember(proc.path(), 0x3FFFFFF0, 500, SIGKILL));
}

TEST(ProcSessions, KillSessionEndsEveryMemberOfARealSession) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setpgid(0, 0);  // a process group of its own, still in the session
      for (;;) ::pause();
    }
    (void)!::write(fds[1], &grandchild, sizeof grandchild);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(fds[0]);
  UniqueFd leaderHandle(openPidfd(leader));
  UniqueFd grandchildHandle(openPidfd(grandchild));
  ASSERT_TRUE(leaderHandle);
  ASSERT_TRUE(grandchildHandle);

  ProcSessions sessions;
  EXPECT_TRUE(sessions.KillSession(0));
  EXPECT_TRUE(sessions.KillSession(1));
  // The leader is this test's child: it stays uncollected while WaitExited waits for it.
  Sleeper outsider(true);
  EXPECT_TRUE(sessions.KillSession(leader));
  EXPECT_TRUE(WaitExited(leaderHandle.get()));
  pollfd p{grandchildHandle.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_FALSE(outsider.exits(std::chrono::milliseconds(20)));
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);  // still collectable after WaitExited
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace nimbar::guest::run
