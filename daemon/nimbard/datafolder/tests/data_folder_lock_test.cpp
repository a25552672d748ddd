#include "daemon/nimbard/datafolder/data_folder_lock.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

extern char** environ;

namespace nimbar::daemon {
namespace {

using storage::testing::TempFolder;

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with plain posix_spawn (no descriptor actions) and returns its exit status.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<DataFolderLock> held(const DataFolderLock::Attempt& attempt) {
  const auto* lock = std::get_if<std::shared_ptr<DataFolderLock>>(&attempt);
  return lock != nullptr ? *lock : nullptr;
}

TEST(DataFolderLock, HoldsTheFolderAndNamesItsHolder) {
  TempFolder folder;
  const auto file = folder / "nimbard.lock";
  std::ofstream(file) << "1234567890\n";  // left by a process that ended, longer than the new id

  auto first = held(DataFolderLock::acquire(folder.path(), 4321));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url(), file);
  EXPECT_EQ(contents(file), "4321\n");

  // Within this process and from another: the lock is refused, not waited for.
  EXPECT_EQ(DataFolderLock::acquire(folder.path(), 99), DataFolderLock::Attempt(DataFolderLock::Busy{4321}));
  EXPECT_EQ(run({"flock", "-n", file.string(), "true"}), 1);
  EXPECT_EQ(contents(file), "4321\n");

  first->release();
  first->release();
  EXPECT_EQ(run({"flock", "-n", file.string(), "true"}), 0);
  auto second = held(DataFolderLock::acquire(folder.path(), 7));
  ASSERT_TRUE(second);
  EXPECT_EQ(contents(file), "7\n");
}

TEST(DataFolderLock, MakesItsFilePrivate) {
  TempFolder folder;
  auto lock = held(DataFolderLock::acquire(folder.path()));
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "nimbard.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(folder / "nimbard.lock"), std::to_string(::getpid()) + "\n");
}

TEST(DataFolderLock, IsHeldAgainstAnotherProcessAndNotInheritedByChildren) {
  TempFolder folder;
  auto lock = held(DataFolderLock::acquire(folder.path()));
  ASSERT_TRUE(lock);
  // A child started with plain posix_spawn has no descriptor of the lock file open.
  const std::string script = "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = \"" +
                             (folder / "nimbard.lock").string() + "\" ] && exit 3; done; exit 0";
  EXPECT_EQ(run({"sh", "-c", script}), 0);
  // A second process asking for the lock is refused while this one holds it.
  EXPECT_EQ(run({"flock", "-n", "-E", "9", (folder / "nimbard.lock").string(), "true"}), 9);
}

TEST(DataFolderLock, ReadsTheHolderOnlyFromADecimalId) {
  const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
      {"", std::nullopt},         {"abc", std::nullopt},         {"2147483648", std::nullopt},
      {"12x", std::nullopt},      {" \n 42 \r\n", 42},           {"-5", -5},
      {"+5", 5},                  {"+-5", std::nullopt},         {"2147483647", 2147483647},
      {"\n", std::nullopt},       {"1 2", std::nullopt},
  };
  for (const auto& [text, holder] : cases) EXPECT_EQ(DataFolderLock::holderOf(text), holder) << text;

  TempFolder folder;
  auto lock = held(DataFolderLock::acquire(folder.path()));
  std::ofstream(folder / "nimbard.lock", std::ios::trunc) << "letters";
  EXPECT_EQ(DataFolderLock::acquire(folder.path()), DataFolderLock::Attempt(DataFolderLock::Busy{}));
}

TEST(DataFolderLock, RefusesALinkOrAnythingButAFileInItsPlace) {
  TempFolder folder;
  std::ofstream(folder / "target") << "";
  std::filesystem::create_symlink(folder / "target", folder / "nimbard.lock");
  const std::string path = (folder / "nimbard.lock").string();
  auto e = testing::errorOf([&] { DataFolderLock::acquire(folder.path()); });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_TRUE(e.message().starts_with("nimbard could not open its lock file " + path + ": ")) << e.message();

  std::filesystem::remove(folder / "nimbard.lock");
  std::filesystem::create_directory(folder / "nimbard.lock");
  e = testing::errorOf([&] { DataFolderLock::acquire(folder.path()); });
  EXPECT_TRUE(e.message().starts_with("nimbard could not open its lock file " + path + ": ")) << e.message();

  std::filesystem::remove(folder / "nimbard.lock");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // opens read-write without blocking, but is no file
  e = testing::errorOf([&] { DataFolderLock::acquire(folder.path()); });
  EXPECT_EQ(e.message(), "The lock file " + path + " is not a regular file.");
}

TEST(DataFolderLock, BusyMessageNamesTheHolderWhenKnown) {
  EXPECT_EQ(DataFolderLock::busyMessage("/d", 12),
            "nimbard is already running for the data folder /d (process 12). Wait until its build ends, then try again.");
  EXPECT_EQ(DataFolderLock::busyMessage("/d", std::nullopt),
            "nimbard is already running for the data folder /d. Wait until its build ends, then try again.");
}

}  // namespace
}  // namespace nimbar::daemon
