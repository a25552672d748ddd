#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/spawn.h"

namespace nimbar::guest::run {
namespace {

// Everything written to `fd` until its end or `until` appears, within 5 s.
std::string readAll(int fd, const std::string& until = "") {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

struct Run {
  std::string out;
  ExitStatus status;
};

// Runs a program with stdout and stderr on a pipe.
Run program(std::string path, std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
            std::optional<Cred> cred = std::nullopt) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Spec spec;
  spec.Path = std::move(path);
  spec.Argv = std::move(argv);
  spec.Env = std::move(env);
  spec.Stdin = null.get();
  spec.Stdout = writeEnd.get();
  spec.Stderr = writeEnd.get();
  spec.Cred = std::move(cred);
  ExecSpawner spawner;
  auto process = spawner.Start(spec);
  EXPECT_TRUE(process) << process.error().text();
  if (!process) return {};
  writeEnd.reset();
  Run r;
  r.out = readAll(readEnd.get());
  auto status = (*process)->Wait();
  EXPECT_TRUE(status);
  r.status = *status;
  return r;
}

Run shell(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt,
          std::optional<Cred> cred = std::nullopt) {
  return program("/bin/sh", {"sh", "-c", script}, std::move(env), std::move(cred));
}

TEST(ExecSpawner, StartsWithExactlyTheGivenDescriptorsAndEnvironment) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GT(leaked, 2);
  auto fd = std::to_string(leaked);
  auto r = shell("[ -e /proc/self/fd/" + fd + " ] && echo leaked; [ -e /proc/self/fd/3 ] && echo three; echo checked");
  ::close(leaked);
  EXPECT_EQ(r.out, "checked\n");  // no descriptor above 2
  EXPECT_EQ(program("/usr/bin/env", {"env"}).out, "");  // no environment at all
  EXPECT_EQ(shell("echo \"$GREETING\"", std::vector<std::string>{"GREETING=hi there"}).out, "hi there\n");
  EXPECT_EQ(shell("exit 3").status, (ExitStatus{3, 0}));
  EXPECT_EQ(shell("kill -9 $$").status, (ExitStatus{0, 9}));
  // The program leads a session of its own.
  EXPECT_EQ(shell("read -r pid rest < /proc/self/stat; set -- $(sed 's/.*) //' /proc/$$/stat); [ \"$4\" = \"$$\" ] && echo leader",
                  std::vector<std::string>{"PATH=/usr/bin:/bin"}).out, "leader\n");

  ExecSpawner spawner;
  Spec empty;
  empty.Path = "/bin/sh";
  auto refused = spawner.Start(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no program");
  Spec missing;
  missing.Path = "/nonexistent/program";
  missing.Argv = {"program"};
  missing.Stdin = missing.Stdout = missing.Stderr = 2;
  auto failed = spawner.Start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(ExecSpawner, SwitchesIdentityWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = shell("echo $(id -u) $(id -g) $(id -G)", std::vector<std::string>{"PATH=/usr/bin:/bin"}, Cred{65534, 65534, {65534, 100}});
  EXPECT_EQ(r.out, "65534 65534 65534 100\n");
}

TEST(Ptys, OpensOwnedSizedTerminalsForASession) {
  ptys terminals;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  auto pair = terminals.Open(30, 100, uid, gid);
  ASSERT_TRUE(pair) << pair.error().text();
  struct stat st {};
  ASSERT_EQ(::fstat(pair->slave.get(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  winsize size{};
  ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 30);
  EXPECT_EQ(size.ws_col, 100);
  ASSERT_TRUE(terminals.Resize(pair->master.get(), 40, 120));

  // A shell on the terminal as its controlling terminal sees the size and is the foreground.
  Spec spec;
  spec.Path = "/bin/sh";
  spec.Argv = {"sh", "-c", "stty size; read line"};
  spec.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.Stdin = spec.Stdout = spec.Stderr = pair->slave.get();
  spec.Setctty = true;
  ExecSpawner spawner;
  auto process = spawner.Start(spec);
  ASSERT_TRUE(process) << process.error().text();
  pair->slave.reset();
  EXPECT_NE(readAll(pair->master.get(), "40 120").find("40 120"), std::string::npos);
  auto foreground = terminals.Foreground(pair->master.get());
  ASSERT_TRUE(foreground);
  EXPECT_EQ(*foreground, (*process)->Pid());
  ASSERT_EQ(::write(pair->master.get(), "\n", 1), 1);
  auto status = (*process)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0}));

  auto bad = terminals.Resize(-1, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument");
}

}  // namespace
}  // namespace nimbar::guest::run
