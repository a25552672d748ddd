#include "daemon/nimbard/agentstate/memory_notebook_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nimbar::agentstate {
namespace {

namespace fs = std::filesystem;

const MemoryLinkID kLink = *MemoryLinkID::fromRawValue("mlink_01HZX3KQ7W8Y9Z0A1B2C3D4E5F");

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const NimbarError& e) {
    return e.message();
  }
  return "";
}

class Notebook : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/notebook-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path folder() const { return root_ / "memory" / kLink.rawValue(); }
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(folder() / name, std::ios::binary) << bytes;
  }
  fs::path root_;
  MemoryNotebookStore store_{"/nonexistent"};
  MemoryNotebookStore store() const { return MemoryNotebookStore(root_.string()); }
};

TEST_F(Notebook, NoNotebookYetMakesNothing) {
  const auto s = store();
  EXPECT_TRUE(s.files(kLink).empty());
  EXPECT_EQ(s.read(kLink, "a.md"), std::nullopt);
  EXPECT_EQ(s.copyText(kLink), std::nullopt);
  s.remove(kLink, "a.md");
  s.removeNotebook(kLink);
  EXPECT_EQ(s.hash(kLink, "a.md"), MemoryText::hash(""));
  EXPECT_FALSE(fs::exists(root_ / "memory"));
  EXPECT_EQ(errorOf([&] { MemoryNotebookStore("/nonexistent/x").files(kLink); }), "The data folder cannot be opened.");
}

TEST_F(Notebook, WriteReadListAndRemove) {
  const auto s = store();
  s.write(kLink, "b.md", "\x1b[1mbold\x1b[0m\r\n");
  s.write(kLink, "a.md", "first");
  EXPECT_EQ(s.read(kLink, "b.md"), "bold\n");
  EXPECT_EQ(s.hash(kLink, "b.md"), MemoryText::hash("bold\n"));
  EXPECT_EQ(fs::status(root_ / "memory").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder() / "a.md").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(s.files(kLink), (std::vector<MemoryNotebookFile>{{"a.md", 5}, {"b.md", 5}}));
  for (const std::string& bad : std::vector<std::string>{"Notes.MD", ".notes.md", "a b.md", "a/b.md", std::string(126, 'n') + ".md"})
    EXPECT_EQ(errorOf([&] { s.write(kLink, bad, "x"); }), "A notebook file name must be one plain Markdown name.")
        << bad;
  // Byte boundaries, after cleaning.
  s.write(kLink, "full.md", std::string(65536, 'x'));
  EXPECT_EQ(s.read(kLink, "full.md")->size(), 65536u);
  EXPECT_EQ(errorOf([&] { s.write(kLink, "over.md", std::string(65537, 'x')); }),
            "A notebook file is larger than 64 KiB.");
  s.write(kLink, "under.md", std::string(65536, 'x') + "\x1b[0m");
  put("big.md", std::string(65537, 'y'));
  EXPECT_EQ(errorOf([&] { s.read(kLink, "big.md"); }), "A notebook file is not a regular file of at most 64 KiB.");
  fs::create_symlink("a.md", folder() / "link.md");
  EXPECT_EQ(errorOf([&] { s.read(kLink, "link.md"); }), "A notebook file cannot be opened safely.");
  std::vector<std::string> listed;
  for (const auto& f : s.files(kLink)) listed.push_back(f.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.md", "b.md", "big.md", "full.md", "under.md"}));
  s.remove(kLink, "link.md");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "link.md")));
  EXPECT_TRUE(fs::exists(folder() / "a.md"));
  for (const auto& e : fs::directory_iterator(folder())) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));
  put(".tmp-leftover", "");
  s.removeNotebook(kLink);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Notebook, TheListIsCappedAndTheCopyCut) {
  const auto s = store();
  s.write(kLink, "b.md", "second");
  s.write(kLink, "a.md", "first");
  const auto copy = s.copyText(kLink);
  EXPECT_EQ(copy, (MemoryText::Prefix{"## a.md\n\nfirst\n\n## b.md\n\nsecond\n\n", false}));
  const std::string note = "\n\n(The notebook is longer than 32 KiB; the rest is left out.)\n";
  ASSERT_EQ(note.size(), 62u);
  s.remove(kLink, "b.md");
  const std::size_t frame = std::string("## a.md\n\n\n\n").size();
  s.write(kLink, "a.md", std::string(32706 - frame, 'x'));
  EXPECT_EQ(s.copyText(kLink)->cut, false);
  s.write(kLink, "a.md", std::string(32706 - 10, 'x') + "\xC3\xA9");  // the é straddles the budget
  const auto cut = s.copyText(kLink);
  EXPECT_TRUE(cut->cut);
  EXPECT_TRUE(cut->text.ends_with("x" + note));
  EXPECT_EQ(cut->text.size(), 32705u + 62u);
  for (int i = 0; i < 300; ++i) put("n" + std::to_string(1000 + i) + ".md", "");
  const auto many = s.files(kLink);
  EXPECT_EQ(many.size(), 256u);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST_F(Notebook, LinkedMemoryFolderIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "memory");
  const auto s = store();
  EXPECT_EQ(errorOf([&] { s.write(kLink, "a.md", "x"); }),
            "The memory folder is a link or not a folder, so it is not used.");
  EXPECT_EQ(errorOf([&] { s.files(kLink); }), "The memory folder is a link or not a folder, so it is not used.");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

}  // namespace
}  // namespace nimbar::agentstate
