// The real nimbard serving from a temporary install folder: the refusal without a root, start-up
// with lock and log, calls from a client in the same program folder, a second daemon turned away,
// recovery of runs, builds and VMs a stopped daemon left, and the stop on SIGTERM, SIGHUP or
// SIGINT with nothing lost: the database is whole and without a write-ahead log afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/foundation/path_parts.h"
#include "kit/xpc/service_name.h"
#include "storage/folder/testing.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/run_queries.h"

namespace nimbar::daemon {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempFolder;
using Clock = std::chrono::steady_clock;

std::string contents(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls a condition until it holds or five seconds pass.
template <class F>
bool eventually(F condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first column of every row of `sql`, read straight from the file (no daemon).
std::vector<std::string> rowsOf(const fs::path& database, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open"};
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  } else {
    out.emplace_back(sqlite3_errmsg(db));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

RunID runId(char last) { return *RunID::fromRawValue("run_01HZX" + std::string(20, '0') + last); }

class NimbardServe : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path bin, home, xdg, sockets, root, guest;

  void SetUp() override {
    bin = temp / "nimbar" / "bin";
    home = temp / "home";
    xdg = temp / "xdg";
    sockets = temp / "sock";
    root = temp / "settings";
    guest = temp / "guest-binary";
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(root);
    fs::create_directory(sockets);
    fs::permissions(sockets, fs::perms::owner_all);
    fs::copy_file(fs::path(NIMBAR_BINARY_DIR) / "nimbar" / "bin" / "nimbard", bin / "nimbard");
    fs::copy_file(fs::path(NIMBARD_SERVE_CLIENT), bin / "serve_client");
    std::ofstream(guest) << "guest";
  }

  fs::path dataFolder() const { return xdg / "nimbar-preview"; }
  fs::path logFile() const { return dataFolder() / "logs" / "nimbard.log"; }
  std::string service() const { return ServiceName::debug(standardizedPath(root.string())); }

  struct Child {
    pid_t pid = -1;
    fs::path out, err;
  };

  Child spawn(const fs::path& program, std::vector<std::string> words, const std::string& tag) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + xdg.string(),
                                 "NIMBAR_SOCKET_DIR=" + sockets.string(), "PATH=/usr/bin:/bin"};
    if (const char* asan = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child child{-1, temp / (tag + ".out"), temp / (tag + ".err")};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return child;
  }
  static int waitFor(const Child& child) {
    int status = 0;
    if (::waitpid(child.pid, &status, 0) != child.pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  Child serve(const std::string& tag) {
    return spawn(bin / "nimbard", {"serve", "--root", root.string(), "--guest-binary", guest.string()}, tag);
  }
  // Started and listening: the log names the service and the socket exists.
  Child serving(const std::string& tag) {
    Child child = serve(tag);
    EXPECT_TRUE(eventually([&] { return contents(logFile()).find("Listening on the service " + service() + ".") !=
                                        std::string::npos &&
                                        fs::exists(sockets / (service() + ".sock")); }))
        << contents(child.err);
    return child;
  }
  std::pair<int, std::string> client(std::vector<std::string> words) {
    words.insert(words.begin(), service());
    const Child c = spawn(bin / "serve_client", words, "client");
    const int status = waitFor(c);
    return {status, contents(c.out)};
  }
  fs::path database() const { return dataFolder() / "nimbar.sqlite"; }
  void stop(const Child& child, int signal) {
    const std::size_t before = contents(logFile()).size();
    ASSERT_EQ(::kill(child.pid, signal), 0);
    checkStopped(child, before);
  }
  // The daemon ended with status 0 and said so, and left its folder whole and free.
  void checkStopped(const Child& child, std::size_t logBefore) {
    EXPECT_EQ(waitFor(child), 0) << contents(child.err);
    const std::string log = contents(logFile()).substr(logBefore);
    EXPECT_NE(log.find("Stopping: the signal arrived."), std::string::npos) << log;
    EXPECT_NE(log.find("nimbard ended with status 0."), std::string::npos) << log;
    const int fd = ::open((dataFolder() / "nimbard.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_FALSE(fs::exists(database().string() + "-wal"));
    EXPECT_EQ(rowsOf(database(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
};

TEST_F(NimbardServe, WithoutARootRefusesBeforeOpeningAnything) {
  const Child c = spawn(bin / "nimbard", {"serve"}, "noroot");
  EXPECT_EQ(waitFor(c), 64);
  EXPECT_NE(contents(c.err).find("error: A Debug nimbard serve needs --root <folder>"), std::string::npos);
  EXPECT_FALSE(fs::exists(dataFolder() / "nimbard.lock"));
  EXPECT_FALSE(fs::exists(logFile()));
}

TEST_F(NimbardServe, ServesHoldsTheFolderAndStopsOnSigterm) {
  const Child first = serving("first");
  struct stat st{};
  ASSERT_EQ(::stat((dataFolder() / "nimbard.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(dataFolder() / "nimbard.lock"), std::to_string(first.pid) + "\n");
  EXPECT_NE(contents(logFile()).find("started as a service, process " + std::to_string(first.pid) + "."),
            std::string::npos);

  EXPECT_EQ(client({"hello"}), std::make_pair(0, std::string("protocol 37\n")));
  EXPECT_EQ(client({"list"}), std::make_pair(0, std::string()));
  const auto waiting = client({"images"});
  EXPECT_EQ(waiting.first, 1);
  EXPECT_EQ(waiting.second, "error invalidState Image builds through the Nimbar daemon are not available in this build.\n");

  const std::string logBefore = contents(logFile());
  const Child second = serve("second");
  EXPECT_EQ(waitFor(second), 75);
  EXPECT_EQ(contents(second.err), "error: nimbard is already running for the data folder " + dataFolder().string() +
                                      " (process " + std::to_string(first.pid) + ").\n");
  EXPECT_EQ(contents(logFile()), logBefore);

  stop(first, SIGTERM);
}

TEST_F(NimbardServe, RecoversLeftRunsServesThemAndKeepsALabelAcrossARestart) {
  // Seeded before any daemon ran, as a stopped daemon would have left them.
  {
    storage::NimbarDatabase db(storage::DataFolder::open(home.string(), std::nullopt, xdg.string()));
    db.pool().writeSync([](storage::Connection& c) {
      const std::vector<std::pair<char, RunState>> runs{
          {'A', RunState::completed}, {'B', RunState::running}, {'C', RunState::paused}};
      for (const auto& [last, state] : runs) {
        nimbar::Run r;
        r.id = runId(last);
        r.projectId = std::string("proj-") + last;
        r.agentId = "claude-code";
        r.state = state;
        r.cwd = "/work";
        storage::insertRun(c, r);
      }
      c.executeScript(
          "INSERT INTO vms (id, kind, guest, profile, state, createdAt) VALUES ('vm-001', 'build', 'linux', '{}', "
          "'running', 1);"
          "INSERT INTO image_builds (id, kind, trigger, state, startedAt) VALUES "
          "('build_01AAAAAAAAAAAAAAAAAAAAAAAA', 'base', 'manual', 'running', 2);");
    });
    db.close();
  }

  const Child daemon = serving("recover");
  const std::string lineB = "The run " + runId('B').rawValue() + ", left by an nimbard that stopped, is Interrupted.";
  const std::string lineC = "The run " + runId('C').rawValue() + ", left by an nimbard that stopped, is Interrupted.";
  const std::string lineBuild = "The build build_01AAAAAAAAAAAAAAAAAAAAAAAA, cut by an nimbard that stopped, is marked "
                                "failed (interrupted: nimbard stopped).";
  const std::string err = contents(daemon.err), log = contents(logFile());
  ASSERT_NE(err.find(lineB), std::string::npos) << err;
  EXPECT_LT(err.find(lineB), err.find(lineC));
  EXPECT_LT(err.find(lineC), err.find(lineBuild));
  EXPECT_NE(err.find(lineBuild), std::string::npos) << err;
  EXPECT_LT(log.find(lineB), log.find(lineC));
  EXPECT_LT(log.find(lineC), log.find(lineBuild));
  EXPECT_LT(log.find(lineBuild), log.find("Listening on the service", log.find(lineB)));

  const auto listed = client({"list"});
  EXPECT_EQ(listed.first, 0);
  EXPECT_EQ(listed.second, runId('C').rawValue() + " proj-C interrupted -\n" + runId('B').rawValue() +
                               " proj-B interrupted -\n" + runId('A').rawValue() + " proj-A completed -\n");
  EXPECT_EQ(client({"label", runId('A').rawValue(), "Kept"}).first, 0);
  stop(daemon, SIGHUP);
  EXPECT_EQ(rowsOf(database(), "SELECT id || ' ' || state FROM vms UNION ALL "
                               "SELECT id || ' ' || state || ' ' || failedStep FROM image_builds"),
            (std::vector<std::string>{"vm-001 stopped",
                                      "build_01AAAAAAAAAAAAAAAAAAAAAAAA failed interrupted: nimbard stopped"}));
  EXPECT_EQ(rowsOf(database(), "SELECT state FROM runs ORDER BY id"),
            (std::vector<std::string>{"completed", "interrupted", "interrupted"}));

  const Child again = serving("again");
  EXPECT_EQ(contents(again.err).find("left by an nimbard"), std::string::npos);
  EXPECT_EQ(client({"get", runId('A').rawValue()}),
            std::make_pair(0, runId('A').rawValue() + " proj-A completed Kept\n"));
  stop(again, SIGINT);
}

TEST_F(NimbardServe, NoStopRefusedCallSucceedsOnceTheStopBegan) {
  const Child daemon = serving("stopping");
  const std::size_t before = contents(logFile()).size();
  const auto [status, out] = client({"stop-then", std::to_string(daemon.pid), runId('A').rawValue()});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("deleteRun error "), std::string::npos) << out;
  EXPECT_NE(out.find("pauseRun error "), std::string::npos) << out;
  checkStopped(daemon, before);
}

}  // namespace
}  // namespace nimbar::daemon
