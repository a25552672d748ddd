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

namespace nimbar::guest::cmd {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome runInProcess(std::vector<std::string_view> args) {
  std::ostringstream out, err;
  Outcome o;
  o.code = run(args, out, err);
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
      {{"hook", "cap-output"}, 1, "", "nimbar-guest: hook cap-output is not part of this build\n"},
      // Further words after report-mode are ignored.
      {{"hook", "report-mode", "x", "y"}, 1, "", "nimbar-guest: hook report-mode is not part of this build\n"},
      {{"context-read"}, 1, "", "nimbar-guest: context-read is not part of this build\n"},
      {{}, 1, "nimbar-guest 0.0.0\n", "nimbar-guest: this build has no vsock listener\n"},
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

TEST(GuestProgram, BuiltBinaryPrintsItsVersionAndRefusesUnknownArguments) {
  const auto version = runProgram({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "nimbar-guest 0.0.0\n");
  EXPECT_EQ(version.err, "");

  const auto bad = runProgram({"--frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, kUsage);
}

}  // namespace
}  // namespace nimbar::guest::cmd
