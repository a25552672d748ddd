#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/env.h"
#include "guest/linux/internal/run/flush.h"
#include "guest/linux/internal/run/tests/fake_flush.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {
namespace {

using testing::TempRoot;

TEST(Env, ListsSortedEntries) {
  EXPECT_EQ(environList({{"TERM", "x"}, {"PATH", "/bin"}, {"HOME", "/h"}}), (std::vector<std::string>{"HOME=/h", "PATH=/bin", "TERM=x"}));
  EXPECT_EQ(environList({{"A_B", "2"}, {"A", "1"}}), (std::vector<std::string>{"A=1", "A_B=2"}));
  EXPECT_TRUE(environList({}).empty());
}

TEST(Env, ResolvesProgramsOnlyThroughAbsoluteEntries) {
  TempRoot root;
  root.write("bin/tool", "#!/bin/sh\n");
  ::chmod((root / "bin/tool").c_str(), 0755);
  root.write("first/tool", "not executable");
  ::mkdir((root / "dir").c_str(), 0755);
  ::mkdir((root / "dir/tool").c_str(), 0755);
  ::mkdir((root / "links").c_str(), 0755);
  ::symlink((root / "bin/tool").c_str(), (root / "links/tool").c_str());
  std::string path = root / "first" + ":" + root / "dir" + "::bin:" + root / "bin";
  EXPECT_EQ(*resolveProgram("tool", path), root / "bin/tool");
  EXPECT_EQ(*resolveProgram("tool", root / "links" + ":" + root / "bin"), root / "links/tool");
  EXPECT_EQ(*resolveProgram("./tool", ""), "./tool");
  auto missing = resolveProgram("tool", "bin:" + root / "first");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "tool: not found in PATH");
}

TEST(Env, ReadsSupplementaryGroups) {
  TempRoot root;
  root.write("group", "docker:x:999:agent,bob\nusers:x:1000:agent\nwheel:x:10:\nbad:x:nine:agent\nshort:x:5\nagentish:x:7:agents\nlast:x:42:agent");
  auto groups = supplementaryGroups(root / "group", "agent", 1000);
  EXPECT_FALSE(groups.error);
  EXPECT_EQ(groups.ids, (std::vector<gid_t>{1000, 999, 42}));
  EXPECT_EQ(supplementaryGroups(root / "missing", "agent", 1000).ids, std::vector<gid_t>{1000});
  root.write("long", "a:x:5:agent\n" + std::string(kGroupLineBytes + 1, 'z') + "\nb:x:6:agent\n");
  auto cut = supplementaryGroups(root / "long", "agent", 1);
  EXPECT_TRUE(cut.error);
  EXPECT_EQ(cut.ids, (std::vector<gid_t>{1, 5}));
}

std::string statLine(std::string name, char state, pid_t pgrp, pid_t session, std::uint64_t start) {
  std::string line = "7 (" + name + ") " + state + " 1 " + std::to_string(pgrp) + " " + std::to_string(session);
  for (int i = 5; i < 20; ++i) line += " 0";
  return line + " " + std::to_string(start) + " 0 0\n";
}

TEST(ParseStat, ReadsFieldsAfterTheLastParenthesis) {
  auto p = parseStat(statLine("a) b", 'S', 70, 71, 12345));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->State, 'S');
  EXPECT_EQ(p->Pgrp, 70);
  EXPECT_EQ(p->Session, 71);
  EXPECT_EQ(p->Start, 12345u);
  EXPECT_FALSE(parseStat("7 (x) S 1 2 3"));
  EXPECT_FALSE(parseStat(statLine("x", 'S', 1, 1, 1).replace(6, 1, "SS")));
  EXPECT_FALSE(parseStat("no parenthesis"));
}

using testing::FakeOps;

TEST(Freeze, StopsOnlyTheRunsProcesses) {
  FakeOps ops;
  // pid, pgrp, session, uid
  ops.table = {{1, 50, 50, 1000, 'S', 1}, {9, 50, 50, 1000, 'S', 1},    {50, 50, 50, 1000, 'S', 1},
               {51, 60, 50, 1000, 'R', 1}, {52, 70, 70, 1000, 'S', 1}, {53, 80, 80, 0, 'S', 1},
               {54, 50, 50, 0, 'Z', 1},    {55, 50, 50, 0, 'S', 1}};
  ops.gone = {55};
  auto frozen = freeze(ops, 50, 1000, 9, nullptr);
  EXPECT_EQ(frozen.stopped, 3);  // 50, 51 by group/session, 52 by the regular account's uid
  EXPECT_EQ(frozen.running, 0);
  EXPECT_EQ(ops.stops, (std::vector<pid_t>{50, 51, 52, 55}));

  // System accounts and nobody: only the agent's group and session count.
  for (uid_t uid : {0u, 999u, 65534u}) {
    FakeOps sys;
    sys.table = {{50, 50, 50, uid, 'S', 1}, {52, 70, 70, uid, 'S', 1}};
    EXPECT_EQ(freeze(sys, 50, uid, 9, nullptr).stopped, 1) << uid;
    EXPECT_EQ(sys.stops, std::vector<pid_t>{50});
  }
}

TEST(Freeze, GivesUpAtTheTimeLimitAndKeepsOthersStopped) {
  FakeOps ops;
  ops.table = {{50, 50, 50, 0, 'S', 1}, {51, 50, 50, 0, 'D', 1}, {52, 50, 50, 0, 'S', 1}};
  ops.stuck = {51};
  ops.reused = {52};
  std::vector<std::string> lines;
  auto frozen = freeze(ops, 50, 0, 9, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(frozen.stopped, 1);
  EXPECT_EQ(frozen.running, 2);  // the stuck one and the reused pid, seen again each pass
  EXPECT_EQ(ops.table[0].State, 'T');
  EXPECT_GT(ops.stops.size(), 10u);  // passes without pause until the limit
}

TEST(Freeze, StopsARealProcessTree) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    (void)!::write(fds[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ::setpgid(leader, leader);  // either side may set it first

  procFlush ops;
  auto frozen = freeze(ops, leader, 0, ::getpid(), nullptr);
  EXPECT_EQ(frozen.stopped, 2);
  EXPECT_EQ(frozen.running, 0);
  for (pid_t pid : {leader, child}) {
    auto info = ops.readProc(std::to_string(pid));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->State, 'T') << pid;
  }
  auto self = ops.readProc(std::to_string(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_NE(self->State, 'T');
  EXPECT_FALSE(ops.Stop(1));
  EXPECT_FALSE(ops.Stop(::getpid()));
  EXPECT_TRUE(ops.Syncfs("/tmp"));
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

}  // namespace
}  // namespace nimbar::guest::run
