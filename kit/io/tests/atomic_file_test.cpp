#include "kit/io/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"

namespace nimbar::io {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbar-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string read(const fs::path& p) const {
    std::ifstream in(root_ / p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  UniqueFd dir_;
};

using AtomicWrite = TempFolder;

TEST_F(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
  writeFileAtomically(dir_.get(), "state.json", "{\"a\":1}");
  EXPECT_EQ(read("state.json"), "{\"a\":1}");
  writeFileAtomically(root_ / "state.json", "");
  EXPECT_EQ(read("state.json"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, AppliesTheModeUnderTheUmask) {
  writeFileAtomically(dir_.get(), "secret", "x", 0600);
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  writeFileAtomically(dir_.get(), "target", "old");
  ASSERT_EQ(::symlinkat("target", dir_.get(), "link"), 0);
  writeFileAtomically(dir_.get(), "link", "new");
  EXPECT_EQ(read("target"), "old");
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(read("link"), "new");
}

TEST_F(AtomicWrite, AbandonedFileLeavesTheTargetAlone) {
  writeFileAtomically(dir_.get(), "f", "kept");
  {
    AtomicFile file(dir_.get(), "f");
    file.write("half");
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(read("f"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(AtomicWrite, AGivenTemporaryNameIsTriedOnceAndSyncsCanBeLeftOut) {
  const AtomicWriteOptions options{.sync = false, .tempName = ".clean-1"};
  EXPECT_EQ(writeFileAtomicallyNoThrow(dir_.get(), "config", "a = 1\n", 0640, options), 0);
  EXPECT_EQ(read("config"), "a = 1\n");
  std::ofstream(root_ / ".clean-1") << "left by someone";
  EXPECT_EQ(writeFileAtomicallyNoThrow(dir_.get(), "config", "b", 0640, options), EEXIST);
  EXPECT_EQ(read("config"), "a = 1\n");
  EXPECT_EQ(read(".clean-1"), "left by someone");
  EXPECT_EQ(writeFileAtomicallyNoThrow(dir_.get(), "a/b", "x", 0600), EINVAL);
}

TEST_F(AtomicWrite, RefusesNamesThatAreNotOneFileName) {
  for (const std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                     std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_THROW(writeFileAtomically(dir_.get(), bad, "x"), NimbarError) << bad;
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicWrite, FailureMessageNamesTheFileSafely) {
  try {
    writeFileAtomically(root_ / "missing" / "a\nb\xFF", "x");
    FAIL() << "no error";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::internal);
    EXPECT_TRUE(unicode::isValidUTF8(e.message())) << e.message();
    EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
  }
  try {
    writeFileAtomically(dir_.get(), "in\nvalid\xFF/x", "x");
    FAIL() << "no error";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "Could not write \"in\\nvalid\\xff/x\": Invalid argument.");
  }
}

using OpenBeneath = TempFolder;

TEST_F(OpenBeneath, RefusesLinksAndEscapesWithEitherMethod) {
  ASSERT_EQ(::mkdirat(dir_.get(), "d", 0700), 0);
  writeFileAtomically(root_ / "d" / "f", "inside");
  writeFileAtomically(root_ / "top", "top");
  ASSERT_EQ(::symlinkat("top", dir_.get(), "link"), 0);
  ASSERT_EQ(::symlinkat("d", dir_.get(), "dlink"), 0);
  ASSERT_EQ(::symlinkat("/etc", dir_.get(), "abs"), 0);

  struct Case {
    std::string_view path;
    int flags;
    int error;
  };
  const Case cases[] = {
      {"top", O_RDONLY, 0},
      {"d/f", O_RDONLY, 0},
      {"./d//f", O_RDONLY, 0},
      {"d/", O_RDONLY | O_DIRECTORY, 0},
      {"link", O_RDONLY, ELOOP},
      {"link", O_PATH, ELOOP},
      {"link", O_PATH | O_NOFOLLOW, ELOOP},
      {"dlink/f", O_RDONLY, ELOOP},
      {"abs/passwd", O_RDONLY, ELOOP},
      {"d/../top", O_RDONLY, EXDEV},
      {"..", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"", O_RDONLY, EXDEV},
      {"missing", O_RDONLY, ENOENT},
      {"top/x", O_RDONLY, ENOTDIR},
      {"d/new", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"link", O_WRONLY | O_CREAT, ELOOP},
  };
  for (const bool byComponents : {false, true}) {
    ::unlinkat(dir_.get(), "d/new", 0);
    for (const auto& c : cases) {
      auto r = byComponents ? detail::openBeneathByComponents(dir_.get(), c.path, c.flags, 0600)
                            : openBeneathNoThrow(dir_.get(), c.path, c.flags, 0600);
      // The fallback refuses ".." only through the public entry point.
      if (byComponents && c.error == EXDEV) continue;
      EXPECT_EQ(r.error, c.error) << c.path << (byComponents ? " (components)" : "");
      EXPECT_EQ(r.fd.valid(), c.error == 0) << c.path;
      if (r.fd.valid()) {
        EXPECT_NE(::fcntl(r.fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.path;
      }
    }
  }
  EXPECT_EQ(read("top"), "top");
}

TEST_F(OpenBeneath, ThrowingFormNamesThePath) {
  EXPECT_TRUE(openBeneath(dir_.get(), ".", O_RDONLY | O_DIRECTORY).valid());
  try {
    (void)openBeneath(dir_.get(), "nope", O_RDONLY);
    FAIL() << "no error";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "Could not open \"nope\": No such file or directory.");
  }
}

}  // namespace
}  // namespace nimbar::io
