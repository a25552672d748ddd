// The real nimbard program, run as a child process from the build's install layout and from a
// copy outside it: its output, its error output and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/nimbard/cli/foreground_arguments.h"
#include "storage/folder/testing.h"

extern char** environ;

namespace nimbar::daemon {
namespace {

using storage::testing::TempFolder;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kProgram = std::filesystem::path(NIMBAR_BINARY_DIR) / "nimbar" / "bin" / "nimbard";

Outcome runProgram(const std::filesystem::path& program, std::vector<std::string> words, const TempFolder& folder) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string out = (folder / "stdout").string(), err = (folder / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  pid_t pid = 0;
  Outcome outcome;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = contents(out);
  outcome.err = contents(err);
  return outcome;
}

TEST(NimbardProgram, PrintsItsVersionAndUsage) {
  TempFolder folder;
  for (const char* word : {"--version", "version"}) {
    const Outcome o = runProgram(kProgram, {word}, folder);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "nimbard 0.0.0\n");
    EXPECT_EQ(o.err, "");
  }
  const std::string usage =
      ForegroundArguments::usage() + "\n" + std::string(ForegroundArguments::debugUsage) + "\n";
  for (const char* word : {"-h", "help"}) {
    const Outcome o = runProgram(kProgram, {word}, folder);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.err, "");
  }
  const Outcome refused = runProgram(kProgram, {"image", "build", "--project"}, folder);
  EXPECT_EQ(refused.status, 64);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: --project needs a value.\n" + usage);
}

TEST(NimbardProgram, FindsItsResourcesOnlyInTheInstallLayout) {
  TempFolder folder;
  const std::vector<std::string> words{"base", "build", "--root", "cfg", "--data-root", "data"};

  // Copied outside the layout, without --app-contents, it cannot find its resources.
  std::filesystem::copy_file(kProgram, folder / "nimbard");
  const Outcome outside = runProgram(folder / "nimbard", words, folder);
  EXPECT_EQ(outside.status, 70);
  EXPECT_EQ(outside.err,
            "error: nimbard runs outside the Nimbar app, so it cannot find the guest binary and the agent definitions.\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "data"));

  // In the layout it reads the shipped agent definition and goes on as far as the guest program,
  // here one that does not exist.
  std::vector<std::string> withGuest = words;
  withGuest.insert(withGuest.end(), {"--guest-binary", "no-guest"});
  const Outcome inside = runProgram(kProgram, withGuest, folder);
  EXPECT_EQ(inside.status, 70);
  const std::string guest = (folder / "no-guest").string();
  EXPECT_EQ(inside.err, "error: The guest binary " + guest + " could not be read: Cannot read " + guest +
                            ": No such file or directory\n");
  EXPECT_EQ(inside.out, "");
}

}  // namespace
}  // namespace nimbar::daemon
