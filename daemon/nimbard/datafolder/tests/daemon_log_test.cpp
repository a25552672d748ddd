#include "daemon/nimbard/datafolder/daemon_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

using storage::testing::TempFolder;

constexpr std::string_view kStamp = "1970-01-01T00:00:00.000000Z ";  // 28 bytes

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A text whose line (stamp, text, line feed) is `bytes` long, made of `c`.
std::string textOfLine(std::size_t bytes, char c) { return std::string(bytes - kStamp.size() - 1, c); }

DaemonLog::Clock zero() {
  return [] { return std::int64_t{0}; };
}

TEST(DaemonLog, MakesNothingBeforeTheFirstLineThenAPrivateFile) {
  TempFolder folder;
  DaemonLog log(folder.path(), DaemonLog::maxFileBytes, DaemonLog::fileCount, [] { return std::int64_t{1'000'000}; });
  EXPECT_TRUE(names(folder.path()).empty());
  log.write("started\nsecond line");
  EXPECT_EQ(contents(log.url()), "1970-01-01T00:00:01.000000Z started\nsecond line\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.url().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.fileURL(3), folder / "nimbard.log.3");
}

TEST(DaemonLog, RotatesBeforeALineThatWouldPassTheLimit) {
  TempFolder folder;
  DaemonLog log(folder.path(), 100, 5, zero());
  log.write(textOfLine(40, 'a'));
  log.write(textOfLine(40, 'b'));
  EXPECT_EQ(std::filesystem::file_size(log.url()), 80u);
  log.write(textOfLine(40, 'c'));
  EXPECT_EQ(contents(log.fileURL(1)), std::string(kStamp) + textOfLine(40, 'a') + "\n" + std::string(kStamp) +
                                          textOfLine(40, 'b') + "\n");
  EXPECT_EQ(contents(log.url()), std::string(kStamp) + textOfLine(40, 'c') + "\n");

  // A line longer than the limit goes whole into an empty file; the next one rotates.
  TempFolder other;
  DaemonLog big(other.path(), 100, 5, zero());
  big.write(textOfLine(150, 'x'));
  EXPECT_EQ(names(other.path()), (std::set<std::string>{"nimbard.log"}));
  EXPECT_EQ(std::filesystem::file_size(big.url()), 150u);
  big.write("y");
  EXPECT_EQ(std::filesystem::file_size(big.fileURL(1)), 150u);
}

TEST(DaemonLog, KeepsAtMostItsCountOfFiles) {
  TempFolder folder;
  DaemonLog log(folder.path(), 100, 5, zero());
  for (char c = 'a'; c <= 'g'; ++c) log.write(textOfLine(60, c));  // every line after the first rotates: six times
  EXPECT_EQ(names(folder.path()),
            (std::set<std::string>{"nimbard.log", "nimbard.log.1", "nimbard.log.2", "nimbard.log.3", "nimbard.log.4"}));
  EXPECT_EQ(contents(log.url()), std::string(kStamp) + textOfLine(60, 'g') + "\n");
  EXPECT_EQ(contents(log.fileURL(4)), std::string(kStamp) + textOfLine(60, 'c') + "\n");

  for (std::int64_t count : {1, 0}) {
    TempFolder single;
    DaemonLog one(single.path(), 100, count, zero());
    for (char c = 'a'; c <= 'c'; ++c) one.write(textOfLine(60, c));
    EXPECT_EQ(names(single.path()), (std::set<std::string>{"nimbard.log"})) << count;
    EXPECT_EQ(contents(one.url()), std::string(kStamp) + textOfLine(60, 'c') + "\n");
  }
}

TEST(DaemonLog, CountsTheSizeOfAnExistingFile) {
  // Lines carry a 28-byte stamp, so the limit is met with a 30-byte line ("x") instead of the
  // 10- and 20-byte lines of a shorter stamp: a line that ends exactly at the limit stays, one
  // byte more rotates first.
  for (const auto& [existing, rotates] : {std::pair{10'000'000 - 30, false}, std::pair{10'000'000 - 29, true}}) {
    TempFolder folder;
    std::ofstream(folder / "nimbard.log") << std::string(static_cast<std::size_t>(existing), 'o');
    DaemonLog log(folder.path(), DaemonLog::maxFileBytes, DaemonLog::fileCount, zero());
    log.write("x");
    EXPECT_EQ(std::filesystem::exists(log.fileURL(1)), rotates) << existing;
    EXPECT_EQ(std::filesystem::file_size(log.url()), rotates ? 30u : 10'000'000u);
  }
}

TEST(DaemonLog, NeverWritesThroughALink) {
  TempFolder folder;
  std::ofstream(folder / "target") << "";
  std::filesystem::create_directory(folder / "real");
  std::filesystem::create_symlink(folder / "target", folder / "nimbard.log");
  DaemonLog log(folder.path(), DaemonLog::maxFileBytes, DaemonLog::fileCount, zero());
  log.write("x");
  EXPECT_EQ(contents(folder / "target"), "");

  // A link in place of the logs folder itself is not followed either.
  std::filesystem::create_directory_symlink(folder / "real", folder / "logs");
  DaemonLog linked(folder / "logs", DaemonLog::maxFileBytes, DaemonLog::fileCount, zero());
  linked.write("x");
  EXPECT_TRUE(names(folder / "real").empty());

  // A missing folder costs the lines until it exists.
  DaemonLog later(folder / "later", DaemonLog::maxFileBytes, DaemonLog::fileCount, zero());
  later.write("lost");
  std::filesystem::create_directory(folder / "later");
  later.write("kept");
  EXPECT_EQ(contents(folder / "later" / "nimbard.log"), std::string(kStamp) + "kept\n");
}

}  // namespace
}  // namespace nimbar::daemon
