#include "guest/linux/internal/run/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest/linux/internal/run/runner.h"
#include "guest/linux/internal/run/tests/fake_spawn.h"
#include "guest/linux/internal/run/tests/runner_access.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::run {
namespace {

// This test program is also the context child: started as "<program> context-read" it serves
// one request and ends, as the guest program does.
const bool kServedAsChild = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto first = args.find('\0');
  if (first != std::string::npos && args.compare(first + 1, std::string::npos, std::string("context-read\0", 13)) == 0)
    ::_exit(ServeContextRead(0, 1));
  return false;
}();

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempRoot;
namespace fs = std::filesystem;

contextChildRequest request(const std::string& base, const std::string& path, bool folder, const std::string& op,
                            std::int64_t index = 0) {
  return contextChildRequest{base, path, folder, op, index};
}

TEST(ContextChild, RefusesLinksAndWrongKindsAnywhereOnThePath) {
  TempRoot home;
  TempRoot outside;
  home.write("docs/a.md", "a");
  home.write("file", "f");
  outside.write("secret", "s");
  fs::create_directory_symlink(outside.path(), home / "docs/linked");
  fs::create_directory_symlink(outside.path(), home / "linkdir");
  fs::create_symlink(outside / "secret", home / "docs/s.md");
  fs::create_directory_symlink(home.path(), outside / "homelink");
  struct Case {
    std::string base, path;
    bool folder;
    std::string want;
  } cases[] = {
      {home.path(), "docs/a.md", false, "ok"},
      {home.path(), "linkdir/secret", false, "refused"},
      {home.path(), "docs/linked/secret", false, "refused"},
      {home.path(), "docs/s.md", false, "refused"},
      {home.path(), "file/x", false, "notFound"},
      {home.path(), "missing/x", false, "notFound"},
      {home.path(), "docs", false, "refused"},
      {home.path(), "file", true, "refused"},
      {home.path(), "linkdir", true, "refused"},
      {outside / "homelink", "file", false, "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(contextAnswerFor(request(c.base, c.path, c.folder, "read")).status, c.want) << c.path;
}

TEST(ContextChild, ListsSixtyFourFilesThreeLevelsDeepAndReadsTheStart) {
  TempRoot home;
  for (int i = 0; i < 70; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    home.write(std::string("many/") + name, "x");
  }
  home.write("deep/a", "1");
  home.write("deep/d/a", "22");
  home.write("deep/d/e/a", "333");
  home.write("deep/d/e/f/a", "4444");
  fs::create_directory_symlink(home / "deep/d", home / "deep/link");
  auto many = contextAnswerFor(request(home.path(), "many", true, "list"));
  ASSERT_EQ(many.status, "ok");
  ASSERT_EQ(many.files.size(), 64u);
  EXPECT_EQ(many.files.front().name, "f00");
  EXPECT_EQ(many.files.back().name, "f63");
  auto deep = contextAnswerFor(request(home.path(), "deep", true, "list"));
  EXPECT_THAT(deep.files, ElementsAre(contextChildFile{"a", 1}, contextChildFile{"d/a", 2}, contextChildFile{"d/e/a", 3}));
  auto read = contextAnswerFor(request(home.path(), "deep", true, "read", 2));
  EXPECT_EQ(read, (contextChildAnswer{"ok", {}, 3, "333", false}));
  EXPECT_EQ(contextAnswerFor(request(home.path(), "deep", true, "read", 5)).status, "notFound");

  std::string big(300000, 'b');
  home.write("big", big);
  home.write("empty", "");
  auto start = contextAnswerFor(request(home.path(), "big", false, "read"));
  EXPECT_EQ(start.status, "ok");
  EXPECT_EQ(start.size, 300000);
  EXPECT_EQ(start.data.size(), 262144u);
  EXPECT_TRUE(start.truncated);
  EXPECT_EQ(encodeContextAnswer(contextAnswerFor(request(home.path(), "empty", false, "read"))), R"({"status":"ok"})");
  EXPECT_EQ(contextAnswerFor(request(home.path(), "empty", false, "read", 1)).status, "notFound");
  EXPECT_EQ(encodeContextAnswer(contextAnswerFor(request(home.path(), "big", false, "list"))),
            R"({"status":"ok","files":[{"name":"","size":300000}]})");
}

TEST(ContextChild, RefusedRequestsExitWithTwoAndWriteNothing) {
  const char* bad[] = {
      R"({"base":"/h","path":"a","folder":false,"op":"read","index":0,"extra":1})",
      R"({"base":"h","path":"a","folder":false,"op":"read","index":0})",
      R"({"base":"/h","path":"a","folder":false,"op":"write","index":0})",
      R"({"base":"/h","path":"a","folder":false,"op":"read","index":-1})",
      R"({"base":"/h","path":"../a","folder":false,"op":"read","index":0})",
      R"({"base":"/h","path":"a","folder":false,"op":"read","index":0} {})",
      R"({"base":"/h","path":"a","folder":"no","op":"read","index":0})",
      R"({"base":"/h","path":"a","folder":false,"op":"read","index":1.5})",
      R"([])",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(readContextRequest(text)) << text;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(in[1]);
    EXPECT_EQ(ServeContextRead(in[0], out[1]), 2) << text;
    ::close(out[1]);
    char c;
    EXPECT_EQ(::read(out[0], &c, 1), 0);
    ::close(in[0]);
    ::close(out[0]);
  }
  auto good = readContextRequest(R"({"base":"/h","path":"a/b","folder":true,"op":"list","index":0})");
  ASSERT_TRUE(good);
  EXPECT_EQ(encodeContextRequest(*good), R"({"base":"/h","path":"a/b","folder":true,"op":"list","index":0})");
  std::string longer = R"({"base":"/)" + std::string(20000, 'a') + R"(","path":"a","folder":false,"op":"read","index":0})";
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
  ::close(in[1]);
  EXPECT_EQ(ServeContextRead(in[0], -1), 2) << "more than 16384 bytes";
  ::close(in[0]);
}

TEST(ContextChild, TheAgentSideRefusesAnswersOfTheWrongShape) {
  EXPECT_TRUE(decodeContextChild(R"({"status":"ok","files":[{"name":"a","size":1}],"size":0})").ok());
  EXPECT_FALSE(decodeContextChild(R"({"status":"ok","other":1})").ok());
  EXPECT_FALSE(decodeContextChild(R"({"status":"ok","files":[{"name":"a","mode":1}]})").ok());
  EXPECT_FALSE(decodeContextChild(R"({"status":"ok"} x)").ok());
  EXPECT_FALSE(decodeContextChild(R"({"status":"ok","data":"not base64!"})").ok());
  auto data = decodeContextChild(R"({"status":"ok","size":3,"data":"YWJj"})");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->data, "abc");
}

// A runner whose configured run lists context files below a temporary home.
class RunnerContext : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write("notes/a.md", "alpha");
    home.write("notes/b.md", "beta");
    ConfigureRun m;
    m.mountPath = "/work/proj";
    m.guestUser = {"root", static_cast<std::int64_t>(::geteuid()), static_cast<std::int64_t>(::getegid()), home.path()};
    m.contextFiles = {{"notes", RunContextBase::home, "notes", true}, {"one", RunContextBase::home, "notes/a.md", false}};
    conf = m;
    cfg.Log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    cfg.ContextProgram = ownProgram();
  }
  static std::string ownProgram() { return fs::read_symlink("/proc/self/exe").string(); }
  std::string script(const std::string& body) {
    std::string path = scripts / ("child" + std::to_string(++count));
    scripts.write("child" + std::to_string(count), "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
  }
  std::shared_ptr<Runner> runner(state st = stateConfigured) {
    auto r = New(cfg);
    RunnerTestAccess::setConf(*r, st, conf);
    return r;
  }
  // Sends one request and waits for its answer.
  GuestControlMessage ask(Runner& r, proto::HostControl m) {
    std::optional<GuestControlMessage> got;
    std::mutex gm;
    std::condition_variable cv;
    r.Context(m, [&](const GuestControlMessage& a) {
      std::lock_guard lock(gm);
      got = a;
      cv.notify_all();
    });
    std::unique_lock lock(gm);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return got.has_value(); }));
    return got.value_or(GuestControlMessage{});
  }

  TempRoot home;
  TempRoot scripts;
  int count = 0;
  ConfigureRun conf;
  Config cfg;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(RunnerContext, AnswersThroughARealChild) {
  auto r = runner();
  auto listed = ask(*r, ContextList{7, "notes"});
  EXPECT_EQ(listed, (GuestControlMessage{ContextListed{7, ContextStatus::ok, {{"a.md", 5}, {"b.md", 4}}}}));
  auto data = ask(*r, ContextRead{8, "notes", 1});
  EXPECT_EQ(data, (GuestControlMessage{ContextData{8, ContextStatus::ok, 4, toBytes("beta"), false}}));
  EXPECT_EQ(ask(*r, ContextList{9, "one"}), (GuestControlMessage{ContextListed{9, ContextStatus::ok, {{"", 5}}}}));
  EXPECT_EQ(ask(*r, ContextRead{10, "nothing", 0}), (GuestControlMessage{ContextData{10, ContextStatus::notFound, 0, {}, false}}));
  auto early = runner(stateConfiguring);
  EXPECT_EQ(ask(*early, ContextList{11, "notes"}), (GuestControlMessage{ContextListed{11, ContextStatus::notFound, {}}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(RunnerContext, ChildrenThatMisbehaveAreKilledAndAnswerFailed) {
  struct Case {
    std::string body;
    std::string log;
  } cases[] = {
      {"head -c 600000 /dev/zero", "context read: the child wrote too much, killed"},
      {"exec sleep 30", "context read: the child ran too long, killed"},
      {"exit 3", "context read: the child ended with {Code:3 Signal:0} <nil>"},
      {"echo '{\"status\":\"ok\",\"files\":[{\"name\":\"a\",\"size\":1}]}'", ""},
      {"echo '{\"status\":\"maybe\"}'", "context read: the child's answer: unknown status \"maybe\""},
  };
  cfg.ContextWait = 300ms;
  for (const auto& c : cases) {
    cfg.ContextProgram = script(c.body);
    logs.clear();
    auto r = runner(stateEnded);
    EXPECT_EQ(ask(*r, ContextRead{1, "notes", 0}), (GuestControlMessage{ContextData{1, ContextStatus::failed, 0, {}, false}}))
        << c.body;
    std::lock_guard lock(mu);
    if (c.log.empty())
      EXPECT_TRUE(logs.empty()) << c.body;
    else
      EXPECT_THAT(logs, ElementsAre(c.log)) << c.body;
  }
}

TEST_F(RunnerContext, StartsTheChildAsTheRunsUserInANewSessionWithNothingElse) {
  home.write("group", "docker:x:999:root,bob\nwheel:x:10:\n");
  cfg.GroupFile = home / "group";
  auto spawner = std::make_shared<testing::FakeSpawner>();
  spawner->failWith = result::Error("fork/exec /x: permission denied");
  cfg.Spawner = spawner;
  auto r = runner();
  EXPECT_EQ(ask(*r, ContextRead{3, "one", 0}), (GuestControlMessage{ContextData{3, ContextStatus::failed, 0, {}, false}}));
  ASSERT_EQ(spawner->specs.size(), 1u);
  const Spec& spec = spawner->specs[0];
  EXPECT_EQ(spec.Path, ownProgram());
  EXPECT_THAT(spec.Argv, ElementsAre("nimbar-guest", "context-read"));
  EXPECT_EQ(spec.Dir, "/");
  ASSERT_TRUE(spec.Env);
  EXPECT_TRUE(spec.Env->empty());
  ASSERT_TRUE(spec.Cred);
  EXPECT_EQ(spec.Cred->UID, ::geteuid());
  EXPECT_THAT(spec.Cred->Groups, ElementsAre(::getegid(), 999u));
  EXPECT_FALSE(spec.Setctty);
  std::lock_guard lock(mu);
  EXPECT_THAT(logs, ElementsAre("context read: cannot start the child: fork/exec /x: permission denied"));
}

TEST(FakeTerminals, HandOutAConnectedPairAndAnswerTheForegroundAsSet) {
  testing::FakeTerminals t;
  auto pair = t.Open(24, 80, 1000, 1000);
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(::write(pair->slave.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pair->master.get(), &c, 1), 1);
  EXPECT_FALSE(t.Foreground(pair->master.get()).ok());
  t.foreground = 77;
  EXPECT_EQ(*t.Foreground(pair->master.get()), 77);
}

TEST_F(RunnerContext, ASecondRequestWhileOneRunsAnswersFailedAtOnce) {
  std::string gate = scripts / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  cfg.ContextProgram = script("read x < " + gate + "; exec " + ownProgram() + " context-read");
  auto r = runner();
  std::optional<GuestControlMessage> first;
  std::mutex fm;
  std::condition_variable cv;
  r->Context(ContextList{1, "notes"}, [&](const GuestControlMessage& a) {
    std::lock_guard lock(fm);
    first = a;
    cv.notify_all();
  });
  EXPECT_EQ(ask(*r, ContextList{2, "notes"}), (GuestControlMessage{ContextListed{2, ContextStatus::failed, {}}}));
  std::ofstream(gate) << "go\n";
  std::unique_lock lock(fm);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return first.has_value(); }));
  EXPECT_EQ(*first, (GuestControlMessage{ContextListed{1, ContextStatus::ok, {{"a.md", 5}, {"b.md", 4}}}}));
}

}  // namespace
}  // namespace nimbar::guest::run
