#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"
#include "daemon/nimbard/agentstate/agent_state_save.h"
#include "daemon/nimbard/agentstate/agent_state_snapshot.h"

namespace nimbar::agentstate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::vector<std::string> kPersist{"~/.claude"};
constexpr std::int64_t kMay1 = 1714554479;  // 2024-05-01 09:07:59 UTC

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// python3: b = b'NIMBARST' + struct.pack('<I', 1) + struct.pack('<BQQq', 2, 0, 0, 1714554479000000);
// b + hashlib.sha256(b).digest()
const std::string kEmptyState = fromHex(
    "4e494d4241525354010000000200000000000000000000000000000000c039abd2601706005facf5e7b478cd68464735fa2200478e4bac"
    "20c4eebe66b2e8b085162ceed416");
// python3: p = b'.claude/a'; b = b'NIMBARST' + struct.pack('<I', 1) + struct.pack('<BI', 1, len(p)) + p +
// struct.pack('<IQ', 0o600, 3) + b'xyz' + struct.pack('<BQQq', 2, 1, 3, 1714554479000000); b + sha256(b)
const std::string kOneFileState = fromHex(
    "4e494d42415253540100000001090000002e636c617564652f6180010000030000000000000078797a0201000000000000000300000000"
    "000000c039abd260170600c0e6c41e06c63d855f1d3b3e41f948ab6cbc40a8ac8e37e35b4d22cb9cd0b692");

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int fdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

UniqueFd memfdWith(std::string_view bytes) {
  UniqueFd fd(::memfd_create("state", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::vector<AgentStateEvent> parseAll(int fd, std::int64_t chunk = 1 << 20, AgentStateSummary* summary = nullptr) {
  std::vector<AgentStateEvent> events;
  AgentStateRecordChecker checker(kPersist);
  const auto s = AgentStateStore::parse(fd, checker, chunk, [&](AgentStateEvent e) { events.push_back(std::move(e)); });
  if (summary) *summary = s;
  return events;
}

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const NimbarError& e) {
    return e.message();
  }
  return "";
}

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agentstate-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    store_ = std::make_unique<AgentStateStore>(root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path agentFolder() const { return root_ / "projects" / "proj_1" / "agent-state" / "claude"; }
  fs::path stateFile() const { return agentFolder() / "state.bin"; }

  // A finished save of `files` (path, data) at kMay1.
  AgentStateSummary save(const std::vector<std::pair<std::string, std::string>>& files) {
    auto save = store_->beginSave("proj_1", "claude", kPersist, system_clock::time_point(seconds(kMay1)));
    std::uint64_t total = 0;
    for (const auto& [path, data] : files) {
      save.file({path, 0600, data.size()});
      save.bytes(data);
      total += data.size();
    }
    return save.finish(files.size(), total);
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(agentFolder()))
      if (e.path().filename().string().starts_with("state.bin.tmp-")) names.push_back(e.path().filename());
    return names;
  }

  fs::path root_;
  std::unique_ptr<AgentStateStore> store_;
};

TEST(AgentStateFile, ReadsIndependentlyComputedBytes) {
  AgentStateSummary summary;
  auto empty = memfdWith(kEmptyState);
  EXPECT_EQ(parseAll(empty.get(), 1 << 20, &summary), (std::vector<AgentStateEvent>{AgentStateEnd{0, 0}}));
  EXPECT_EQ(summary, (AgentStateSummary{0, 0, SavedAt(seconds(kMay1))}));
  auto one = memfdWith(kOneFileState);
  const std::vector<AgentStateEvent> want{AgentStateFileHeader{".claude/a", 0600, 3}, AgentStateBytes{"xyz"},
                                          AgentStateEnd{1, 3}};
  EXPECT_EQ(parseAll(one.get()), want);
  EXPECT_EQ(parseAll(one.get()), want);  // positional: the same descriptor reads the same again
  EXPECT_EQ(::lseek(one.get(), 0, SEEK_CUR), static_cast<off_t>(kOneFileState.size()));
}

TEST(AgentStateFile, DamageReasonsAndEveryCutGiveAReason) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  std::string badVersion = kEmptyState;
  badVersion[8] = 2;
  std::string unknownTag = kEmptyState;
  unknownTag[12] = 3;
  std::string longPath = kOneFileState;
  longPath[13] = 0x01;  // n = 1025
  longPath[14] = 0x04;
  std::string flipped = kOneFileState;
  flipped[38] ^= 1;  // a data byte
  std::string notUTF8 = kOneFileState;
  notUTF8[17] = '\xff';
  const Case cases[] = {
      {"NIMBAR", "it ends too early"},
      {kEmptyState.substr(0, 12), "it ends too early"},
      {"XIMBARST" + kEmptyState.substr(8), "the header is wrong"},
      {badVersion, "the format version is not known"},
      {unknownTag, "a record has an unknown kind"},
      {longPath, "a path is too long"},
      {notUTF8, "a path is not UTF-8"},
      {flipped, "its checksum does not match"},
      {kOneFileState + "x", "bytes follow the end record"},
  };
  for (const auto& c : cases) {
    auto fd = memfdWith(c.bytes);
    EXPECT_EQ(errorOf([&] { parseAll(fd.get()); }), "the stored file is damaged: " + c.reason) << c.reason;
  }
  for (const std::string& whole : {kEmptyState, kOneFileState})
    for (std::size_t n = 0; n < whole.size(); ++n) {
      auto fd = memfdWith(whole.substr(0, n));
      EXPECT_EQ(errorOf([&] { parseAll(fd.get()); }).rfind("the stored file is damaged: ", 0), 0u) << n;
    }
}

TEST(AgentStatePath, ProblemsInTestOrder) {
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"", "is empty"},
      {std::string(11, 'a'), "is 11 bytes long; at most 10"},
      {"/a", "is absolute"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"a//..", "has an empty part"},
      {"a/", "has an empty part"},
      {"./a", "has a . part"},
      {"a/..", "has a .. part"},
      {"a b/\tc/\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentStatePath::problem(c.path, 10), c.problem) << c.path;
}

TEST(AgentStateRecordChecker, RefusalsCodesAndMessages) {
  const std::string prefix = "The saved agent state was refused: ";
  struct Case {
    std::vector<AgentStateFileHeader> files;
    NimbarError::Code code;
    std::string reason;  // empty: accepted
  };
  const std::string longPath = ".claude/" + std::string(1017, 'x');
  const Case cases[] = {
      {{{".claude/a\tb", 0777, 64ull << 20}}, NimbarError::Code::invalidState, ""},
      {{{".claude/a\tb", 01755, 0}}, NimbarError::Code::invalidState,
       "the file \".claude/a?b\" has mode 1755, more than permission bits"},
      {{{".claude/a", 0600, (64ull << 20) + 1}}, NimbarError::Code::capacity,
       "the file \".claude/a\" is larger than 67108864 bytes"},
      {{{".bashrc", 0600, 0}}, NimbarError::Code::invalidState,
       "the path \".bashrc\" is not a persist entry or below one"},
      {{{".claude/a", 0600, 0}, {".claude/a", 0600, 0}}, NimbarError::Code::invalidState,
       "the path \".claude/a\" is sent twice"},
      {{{longPath, 0600, 0}}, NimbarError::Code::invalidState,
       "the path \"" + longPath.substr(0, 120) + "...\" is 1025 bytes long; at most 1024"},
      {{{".claude/a", 0600, 1}, {".claude/b", 0600, 0}}, NimbarError::Code::invalidState,
       "a file began before the previous file's bytes were all sent"},
  };
  for (const auto& c : cases) {
    AgentStateRecordChecker checker(kPersist);
    std::string got;
    NimbarError::Code code{};
    try {
      for (const auto& f : c.files) checker.file(f);
    } catch (const NimbarError& e) {
      got = e.message();
      code = e.code();
    }
    if (c.reason.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got, prefix + c.reason + ".");
      EXPECT_EQ(code, c.code) << c.reason;
    }
  }
}

TEST(AgentStateRecordChecker, LimitsAtTheEdgeAndTheEndRecord) {
  AgentStateLimits small;
  small.maxFiles = 2;
  small.maxTotalBytes = 10;
  AgentStateRecordChecker checker(kPersist, small);
  checker.file({".claude/a", 0600, 4});
  checker.bytes(4);
  checker.file({".claude/a/b", 0600, 6});  // total exactly 10
  EXPECT_EQ(errorOf([&] { checker.bytes(7); }),
            "The saved agent state was refused: a file sent more bytes than its record declared.");
  checker.bytes(6);
  try {
    checker.file({".claude/c", 0600, 0});
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::capacity);
    EXPECT_EQ(e.message(), "The saved agent state was refused: more than 2 files.");
  }
  EXPECT_EQ(errorOf([&] { checker.end(2, 9); }),
            "The saved agent state was refused: the end record says 2 files and 9 bytes, but 2 files and 10 bytes came.");
  EXPECT_EQ(errorOf([&] { checker.end(2, 10); }),
            "The saved agent state was refused: the file \".claude/a\" is also the folder of another file.");
  AgentStateRecordChecker siblings(kPersist);
  siblings.file({".claude/a-b", 0600, 0});
  siblings.file({".claude/a", 0600, 0});
  siblings.end(2, 0);
  EXPECT_TRUE(siblings.isComplete());
  AgentStateLimits total;
  total.maxTotalBytes = 10;
  AgentStateRecordChecker over(kPersist, total);
  over.file({".claude/a", 0600, 10});
  over.bytes(10);
  EXPECT_EQ(errorOf([&] { over.file({".claude/b", 0600, 1}); }),
            "The saved agent state was refused: the files together are larger than 10 bytes.");
  try {
    AgentStateRecordChecker bad(std::vector<std::string>{"/etc"});
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    EXPECT_TRUE(e.message().starts_with("The agent definition is not valid: the \"persist\" entry")) << e.message();
  }
}

TEST_F(StateFolder, SaveWritesTheIndependentBytesAndLoadSendsThemInPieces) {
  const int fdsBefore = fdCount();
  {
    const auto summary = save({{".claude/a", "xyz"}});
    EXPECT_EQ(summary, (AgentStateSummary{1, 3, SavedAt(seconds(kMay1))}));
  }
  EXPECT_EQ(readFile(stateFile()), kOneFileState);
  {
    auto small = store_->load("proj_1", "claude", kPersist);
    std::vector<AgentStateEvent> events;
    std::get<AgentStateSnapshot>(small.outcome).send([&](AgentStateEvent e) { events.push_back(std::move(e)); }, -5);
    EXPECT_EQ(events, (std::vector<AgentStateEvent>{AgentStateFileHeader{".claude/a", 0600, 3}, AgentStateBytes{"x"},
                                                    AgentStateBytes{"y"}, AgentStateBytes{"z"}, AgentStateEnd{1, 3}}));
  }
  for (const auto& level : {root_ / "projects", root_ / "projects" / "proj_1", agentFolder().parent_path(), agentFolder()})
    EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
  const std::string big(600000, 'q');
  save({{".claude/big", big}, {".claude/empty", ""}});
  EXPECT_TRUE(store_->hasState("proj_1", "claude"));
  {
    auto loaded = store_->load("proj_1", "claude", kPersist);
    auto& snapshot = std::get<AgentStateSnapshot>(loaded.outcome);
    EXPECT_EQ(snapshot.summary(), (AgentStateSummary{2, 600000, SavedAt(seconds(kMay1))}));
    std::vector<std::size_t> pieces;
    std::string data;
    std::vector<AgentStateFileHeader> headers;
    const auto collect = [&](AgentStateEvent e) {
      if (auto* b = std::get_if<AgentStateBytes>(&e)) {
        pieces.push_back(b->bytes.size());
        data += b->bytes;
      } else if (auto* h = std::get_if<AgentStateFileHeader>(&e)) {
        headers.push_back(*h);
      }
    };
    snapshot.send(collect);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{262144, 262144, 75712}));
    EXPECT_EQ(data, big);
    EXPECT_EQ(headers.size(), 2u);
    // A later save renames over state.bin; the open snapshot still sends the state it loaded.
    save({{".claude/a", "new"}});
    pieces.clear();
    data.clear();
    snapshot.send(collect, 100000);
    EXPECT_EQ(pieces.size(), 6u);
    EXPECT_EQ(data, big);
    snapshot.close();
    snapshot.close();
    EXPECT_EQ(errorOf([&] { snapshot.send(collect); }), "The saved agent state is closed.");
  }
  EXPECT_EQ(fdCount(), fdsBefore);
}

TEST_F(StateFolder, TheFileIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    save({});
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 69);
  }
}

TEST_F(StateFolder, EveryFailingStepLeavesNoTemporaryAndTheOldStateIntact) {
  save({{".claude/a", "xyz"}});
  const std::string before = readFile(stateFile());
  const std::vector<std::function<void(AgentStateSave&)>> failures = {
      [](AgentStateSave& s) { s.file({".bashrc", 0600, 0}); },
      [](AgentStateSave& s) { s.bytes("x"); },
      [](AgentStateSave& s) {
        s.file({".claude/a", 0600, 2});
        s.bytes("x");
        s.finish(1, 2);
      },
      [](AgentStateSave& s) { s.finish(1, 0); },
  };
  for (const auto& fail : failures) {
    auto save = store_->beginSave("proj_1", "claude", kPersist);
    EXPECT_EQ(temporaries().size(), 1u);
    EXPECT_THROW(fail(save), NimbarError);
    EXPECT_EQ(save.state(), AgentStateSave::State::failed);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(errorOf([&] { save.finish(0, 0); }), "The save of the agent state has stopped.");
    save.abandon();
    EXPECT_EQ(readFile(stateFile()), before);
  }
  {
    auto dropped = store_->beginSave("proj_1", "claude", kPersist);
    dropped.file({".claude/a", 0600, 0});
  }
  EXPECT_TRUE(temporaries().empty());
  // The rename fails when state.bin is a non-empty folder: the temporary goes too.
  fs::remove(stateFile());
  fs::create_directories(stateFile() / "x");
  auto save = store_->beginSave("proj_1", "claude", kPersist);
  const std::string error = errorOf([&] { save.finish(0, 0); });
  EXPECT_TRUE(error.starts_with("Saved agent state: cannot rename the new state: ")) << error;
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(StateFolder, UnusableFilesAreSetAside) {
  struct Case {
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { writeFile(stateFile(), kOneFileState.substr(0, 40) + "Q" + kOneFileState.substr(41)); },
       "the stored file is damaged: its checksum does not match"},
      {[&] { writeFile(stateFile(), kOneFileState + "x"); }, "the stored file is damaged: bytes follow the end record"},
      {[&] { ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0); }, "the stored file is damaged: it is not a regular file"},
      {[&] { fs::create_directory(stateFile()); }, "the stored file is damaged: it is not a regular file"},
      {[&] { fs::create_symlink("/etc/passwd", stateFile()); }, "it is a link"},
  };
  save({});
  for (const auto& c : cases) {
    fs::remove(stateFile());
    c.make();
    EXPECT_TRUE(store_->hasState("proj_1", "claude") || c.reason != "the stored file is damaged: its checksum does not match");
    auto loaded = store_->load("proj_1", "claude", kPersist);
    const auto* damaged = std::get_if<AgentStateLoad::Damaged>(&loaded.outcome);
    ASSERT_NE(damaged, nullptr) << c.reason;
    EXPECT_EQ(damaged->warning, "The saved agent state could not be used (" + c.reason +
                                    "), so the run starts without it. The file was kept as state.bad.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(stateFile())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(agentFolder() / "state.bad")));
    fs::remove_all(agentFolder() / "state.bad");
  }
  EXPECT_TRUE(std::holds_alternative<AgentStateLoad::None>(store_->load("proj_1", "claude", kPersist).outcome));
}

TEST_F(StateFolder, SetAsideKeepsANewerStateThatTookThePlace) {
  save({});
  // The restore of this file failed; meanwhile a save put a newer state.bin in place.
  AgentStateStore store(root_.string());
  UniqueFd judged(::open(stateFile().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(judged.get(), &st), 0);
  save({});  // a newer state.bin
  const std::string warning = store.setAsideAfterFailedRestore(
      "proj_1", "claude", {static_cast<std::uint64_t>(st.st_dev), st.st_ino}, "the guest failed");
  EXPECT_EQ(warning,
            "The saved agent state was not restored (the guest failed), so the run starts without it. A newer saved "
            "state took its place and is kept.");
  EXPECT_EQ(readFile(stateFile()), std::string(kEmptyState));
  // The identity matches: the hook runs inside the lock and the file goes aside.
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  int hooked = 0;
  store.beforeSetAsideRename = [&] { ++hooked; };
  EXPECT_TRUE(store.setAsideAfterFailedRestore("proj_1", "claude", {static_cast<std::uint64_t>(st.st_dev), st.st_ino}, "x")
                  .ends_with(" It was set aside as state.bad. The next run starts without a saved state and saves a new one."));
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(store.setAsideAfterFailedRestore("proj_1", "nobody", {}, "x").ends_with(" The stored state is gone."));
  EXPECT_TRUE(store.setAsideAfterFailedRestore("..", "claude", {}, "x")
                  .ends_with(" The stored state was kept: its folder could not be opened."));
}

TEST_F(StateFolder, LoadSetAsideRaceThroughTheHook) {
  save({});
  writeFile(stateFile(), kEmptyState + "x");
  // The hook runs inside the lock after the identity check passed; the rename then sets aside
  // exactly the judged file.
  int hooked = 0;
  store_->beforeSetAsideRename = [&] { ++hooked; };
  auto loaded = store_->load("proj_1", "claude", kPersist);
  ASSERT_TRUE(std::holds_alternative<AgentStateLoad::Damaged>(loaded.outcome));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(readFile(agentFolder() / "state.bad"), kEmptyState + "x");
}

TEST_F(StateFolder, FolderRulesAndLinks) {
  for (const std::string& bad : std::vector<std::string>{"..", "", std::string(256, 'a'), "a/b", "a b"}) {
    EXPECT_EQ(errorOf([&] { store_->load(bad, "claude", kPersist); }),
              "The project id is not a plain name, so no state is kept.");
    EXPECT_FALSE(store_->hasState(bad, "claude"));
  }
  EXPECT_EQ(errorOf([&] { store_->beginSave("p", "a/b", kPersist); }),
            "The agent id is not a plain name, so no state is kept.");
  EXPECT_TRUE(std::holds_alternative<AgentStateLoad::None>(store_->load("proj_1", "claude", kPersist).outcome));
  EXPECT_FALSE(fs::exists(root_ / "projects"));
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(root_ / "projects" / "proj_1");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "projects" / "proj_1" / "agent-state");
  EXPECT_EQ(errorOf([&] { store_->load("proj_1", "claude", kPersist); }),
            "The agent state folder part agent-state is a link or not a folder, so it is not used.");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(StateFolder, LeftoversGoByAgeAndNeverALiveSave) {
  save({});
  const auto now = system_clock::time_point(seconds(2'000'000'000));
  const auto make = [&](const std::string& name, std::int64_t mtime) {
    writeFile(agentFolder() / name, "");
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes((agentFolder() / name).c_str(), times);
  };
  make("state.bin.tmp-OLD", 2'000'000'000 - 601);
  make("state.bin.tmp-KEPT", 2'000'000'000 - 600);
  make("state.bin.tmpX", 0);
  make("state.bad", 0);
  fs::create_directory(agentFolder() / "state.bin.tmp-DIR");
  fs::create_symlink("state.bad", agentFolder() / "state.bin.tmp-LINK");
  // A live save, stalled long enough to look old: it holds its temporary locked.
  auto live = store_->beginSave("proj_1", "claude", kPersist);
  const timeval old[2] = {{0, 0}, {0, 0}};
  ::utimes((agentFolder() / live.temporaryName()).c_str(), old);
  // Odd names in the sweep's path are walked all the same.
  fs::create_directories(root_ / "projects" / "odd name" / "agent-state" / "x y");
  writeFile(root_ / "projects" / "odd name" / "agent-state" / "x y" / "state.bin.tmp-1", "");
  ::utimes((root_ / "projects" / "odd name" / "agent-state" / "x y" / "state.bin.tmp-1").c_str(), old);
  writeFile(root_ / "projects" / "plainfile", "");
  AgentStateStore::sweepLeftovers(root_.string(), now);
  EXPECT_FALSE(fs::exists(agentFolder() / "state.bin.tmp-OLD"));
  EXPECT_FALSE(fs::exists(root_ / "projects" / "odd name" / "agent-state" / "x y" / "state.bin.tmp-1"));
  for (const char* kept : {"state.bin.tmp-KEPT", "state.bin.tmpX", "state.bad", "state.bin.tmp-DIR", "state.bin", "state.bin.tmp-LINK"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(agentFolder() / kept))) << kept;
  EXPECT_TRUE(fs::exists(agentFolder() / live.temporaryName()));
  live.file({".claude/a", 0600, 1});
  live.bytes("z");
  EXPECT_EQ(live.finish(1, 1).totalBytes, 1u);
}

TEST(AgentStateBanner, TwoZones) {
  const AgentStateSummary summary{3, 5'370'000'000, SavedAt(seconds(kMay1))};
  EXPECT_EQ(bannerLine(summary, "UTC"), "Saved agent state restored: 5.37 GB, saved 2024-05-01 09:07.");
  EXPECT_EQ(bannerLine(summary, "Etc/GMT-2"), "Saved agent state restored: 5.37 GB, saved 2024-05-01 11:07.");
  EXPECT_EQ(bannerLine({0, ~0ull, SavedAt(microseconds(std::numeric_limits<std::int64_t>::max()))}, "UTC")
                .starts_with("Saved agent state restored: 9.22 EB, saved "),
            true);
}

}  // namespace
}  // namespace nimbar::agentstate
