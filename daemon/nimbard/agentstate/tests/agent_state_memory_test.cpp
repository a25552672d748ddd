#include "daemon/nimbard/agentstate/agent_state_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/nimbard/agentstate/agent_state_save.h"

namespace nimbar::agentstate {
namespace {

namespace fs = std::filesystem;
const std::vector<std::string> kPersist{"~/.claude"};
const std::vector<std::string> kMemory{".claude/memory"};

class MemoryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agentmemory-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  void save(const std::vector<std::pair<std::string, std::string>>& files) {
    AgentStateStore store(root_.string());
    auto save = store.beginSave("p", "a", kPersist);
    std::uint64_t total = 0;
    for (const auto& [path, data] : files) {
      save.file({path, 0600, data.size()});
      if (!data.empty()) save.bytes(data);
      total += data.size();
    }
    save.finish(files.size(), total);
  }

  AgentStateMemoryReader reader(std::int64_t maxFileBytes = 65536, std::int64_t maxFiles = 256,
                                std::shared_ptr<AgentStateMemoryCache> cache = nullptr) const {
    return AgentStateMemoryReader(AgentStateStore(root_.string()), maxFileBytes, maxFiles, std::move(cache));
  }

  fs::path stateFile() const { return root_ / "projects" / "p" / "agent-state" / "a" / "state.bin"; }
  fs::path root_;
};

TEST(AgentStateMemoryRules, MemoryPathsAndFileTest) {
  const std::vector<MemoryDeclaration> declarations{
      {"memory", true, "m1"},     {"claude-memory", true, "m2"}, {"a--memory", true, "m3"},
      {"memoryfiles", true, "x"}, {"memories", true, "x"},       {"memory", false, "x"},
      {"memory", true, "m1"},
  };
  EXPECT_EQ(AgentStateMemoryReader::memoryPaths(declarations), (std::vector<std::string>{"m1", "m2", "m3", "m1"}));
  const std::vector<std::string> paths{"notes", "end/", ""};
  struct Case {
    std::string path;
    bool memory;
  };
  const Case cases[] = {{"notes/a.md", true},  {"notes/x/b.md", true}, {"notes.md", false},
                        {"notesx/a.md", false}, {"notes/a.txt", false}, {"notes/../a.md", false},
                        {"end/a.md", false},    {"/a.md", false},       {"notes/\ta.md", true}};
  for (const auto& c : cases) EXPECT_EQ(AgentStateMemoryReader::isMemory(c.path, paths), c.memory) << c.path;
}

TEST_F(MemoryFolder, CapsLeftOutAndOnly) {
  EXPECT_EQ(reader().read("p", "a", kPersist, kMemory), std::nullopt);
  const std::string exact(8, 'e');
  save({{".claude/memory/a.md", exact},
        {".claude/memory/b.md", exact + "+"},
        {".claude/memory/t\tab.md", "x"},
        {".claude/memory/c.txt", "ignored"},
        {".claude/other.md", "ignored"},
        {".claude/memory/caf\xC3\xA9.md", ""}});
  const auto memory = reader(8, 256).read("p", "a", kPersist, kMemory);
  ASSERT_TRUE(memory);
  ASSERT_EQ(memory->files.size(), 3u);
  EXPECT_EQ(memory->files[0], (AgentStateMemoryFile{".claude/memory/a.md", 8, exact}));
  EXPECT_FALSE(memory->files[0].truncated());
  EXPECT_EQ(memory->files[1], (AgentStateMemoryFile{".claude/memory/b.md", 9, exact}));
  EXPECT_TRUE(memory->files[1].truncated());
  EXPECT_EQ(memory->leftOut, 1);  // the tab
  const auto capped = reader(0, 1).read("p", "a", kPersist, kMemory);
  ASSERT_EQ(capped->files.size(), 1u);
  EXPECT_EQ(capped->files[0].bytes, "");
  EXPECT_EQ(capped->leftOut, 3);
  EXPECT_EQ(reader(8, 0).read("p", "a", kPersist, kMemory)->leftOut, 4);
  // `only` in NFD finds the NFC path; others are neither returned nor counted.
  const auto one = reader().read("p", "a", kPersist, kMemory, ".claude/memory/cafe\xCC\x81.md");
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].path, ".claude/memory/caf\xC3\xA9.md");
  EXPECT_EQ(one->leftOut, 0);
  const auto notMemory = reader().read("p", "a", kPersist, kMemory, ".claude/other.md");
  EXPECT_TRUE(notMemory->files.empty());
  EXPECT_EQ(notMemory->leftOut, 0);
}

TEST_F(MemoryFolder, UnreadableStatesAndTheCache) {
  save({{".claude/memory/a.md", "one"}});
  auto cache = std::make_shared<AgentStateMemoryCache>();
  const auto cached = reader(65536, 256, cache);
  const auto first = cached.read("p", "a", kPersist, kMemory);
  EXPECT_EQ(cached.read("p", "a", kPersist, kMemory), first);
  EXPECT_EQ(cache->hits(), 1);
  // NFC and NFD `only` share one entry; another limit makes its own.
  cached.read("p", "a", kPersist, kMemory, ".claude/memory/caf\xC3\xA9.md");
  cached.read("p", "a", kPersist, kMemory, ".claude/memory/cafe\xCC\x81.md");
  EXPECT_EQ(cache->hits(), 2);
  reader(10, 256, cache).read("p", "a", kPersist, kMemory);
  EXPECT_EQ(cache->count(), 3);
  // Concurrent readers on one cache.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) EXPECT_EQ(cached.read("p", "a", kPersist, kMemory), first);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache->hits(), 82);
  // A damaged file gives the parse's error and caches nothing; saved anew it is read again.
  {
    std::fstream f(stateFile(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-40, std::ios::end);
    f.put('!');
  }
  try {
    cached.read("p", "a", kPersist, kMemory, "x.md");
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "the stored file is damaged: its checksum does not match");
  }
  EXPECT_EQ(cache->count(), 3);
  save({{".claude/memory/a.md", "two"}});
  EXPECT_EQ(cached.read("p", "a", kPersist, kMemory)->files[0].bytes, "two");
  fs::remove(stateFile());
  ASSERT_EQ(::mkfifo(stateFile().c_str(), 0600), 0);
  try {
    cached.read("p", "a", kPersist, kMemory);
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The saved agent state is not a regular file.");
  }
  fs::remove(stateFile());
  fs::create_symlink("/etc/passwd", stateFile());
  try {
    cached.read("p", "a", kPersist, kMemory);
    ADD_FAILURE();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The saved agent state is a link, so it is not read.");
  }
}

TEST(AgentStateMemoryCache, EvictionOrderAndExactBytes) {
  const auto key = [](std::uint64_t inode) {
    AgentStateMemoryCache::Key k;
    k.inode = inode;
    return k;
  };
  const auto sized = [](std::size_t n) {
    AgentStateMemory m;
    m.files.push_back({"p", 1000, std::string(n - 1, 'x')});  // held bytes count, not sizeBytes
    return m;
  };
  AgentStateMemoryCache two(2, 1000);
  two.put(key(1), {});
  two.put(key(2), {});
  two.put(key(3), {});
  EXPECT_FALSE(two.get(key(1)));
  two.put(key(2), {});
  two.put(key(4), {});
  EXPECT_FALSE(two.get(key(3)));
  EXPECT_TRUE(two.get(key(2)) && two.get(key(4)));
  AgentStateMemoryCache bytes(10, 100);
  bytes.put(key(2), sized(40));
  bytes.put(key(1), {});
  bytes.put(key(3), sized(101));  // too large: nothing stored, nothing evicted
  EXPECT_EQ(bytes.count(), 2);
  bytes.put(key(2), sized(50));  // replaced, and now the newest
  EXPECT_EQ(bytes.bytes(), 50);
  bytes.put(key(5), {});
  bytes.put(key(4), sized(100));  // exactly maxBytes: evicts oldest first until it fits
  EXPECT_FALSE(bytes.get(key(1)));
  EXPECT_FALSE(bytes.get(key(2)));
  EXPECT_TRUE(bytes.get(key(5)));
  EXPECT_EQ(bytes.bytes(), 100);
  EXPECT_EQ(bytes.count(), 2);
  AgentStateMemoryCache none(0, 100);
  none.put(key(1), {});
  EXPECT_EQ(none.count(), 0);
}

}  // namespace
}  // namespace nimbar::agentstate
