// The image clean-up before a disk is sealed into an image (the build CA, histories, caches,
// temporary and log folders, the guest's working folder, the machine id) and the checks of an
// image session (credential files in the homes, the first privilege fault in the account and
// sudo files). Every path is an image path taken below Root, and every removal is relative to
// an open folder: no link is followed and no folder of another mount is entered.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::clean {

// Removed from every home.
inline constexpr std::array<std::string_view, 11> historyNames{
    ".bash_history", ".zsh_history",  ".sh_history",    ".history",       ".python_history", ".node_repl_history",
    ".lesshst",      ".psql_history", ".mysql_history", ".viminfo",       ".claude.json"};
// Emptied, the folders kept.
inline constexpr std::array<std::string_view, 7> emptyDirs{
    "/tmp", "/var/tmp", "/var/cache/apt", "/var/lib/apt/lists", "/var/cache/debconf", "/root/.cache", "/var/log"};
// Looked for in every home.
inline constexpr std::array<std::string_view, 9> credentialNames{
    ".npmrc", ".git-credentials", ".aws/credentials", ".config/gh/hosts.yml", ".docker/config.json",
    ".netrc", ".pypirc",          ".claude/.credentials.json", ".codex/auth.json"};
// Groups that give the run user power over the machine.
inline constexpr std::array<std::string_view, 9> adminGroups{"root", "sudo", "admin", "wheel", "docker",
                                                             "lxd",  "disk", "shadow", "kmem"};
// The run user of every image.
inline constexpr std::string_view AgentUser = "agent";
inline constexpr std::size_t MaxLineBytes = 1 << 20;

struct SessionFindings {
  std::vector<std::string> FoundFiles;  // image paths, sorted
  std::string PrivilegeFault;           // empty: none
};

struct Cleaner {
  std::string Root;                          // stands for "/"
  provision::CommandRunner* Runner = nullptr;  // refreshes the CA store; none: no refresh

  // Cleans the image; every step runs, and the failures come back joined (one per line). A
  // project path that is not empty must be absolute and not the root.
  result::Status Clean(const task::Context& ctx, std::string_view projectPath) const;
  // The findings; on a failure the findings gathered so far and the error.
  result::Status CheckSession(SessionFindings& findings) const;

  // "/root", then "/home/<name>" for every folder (not a link) in /home, in name order.
  std::vector<std::string> homes() const;
  // Whether the file was there and removed; a missing file is no error.
  result::Result<bool> removeFile(std::string_view imagePath) const;
  // Removes everything inside the folder and keeps it; a mount point inside is left in place
  // ("%s is a mount point; left in place"). Nothing there, or not a folder (a link too): nothing.
  result::Status emptyDir(std::string_view imagePath) const;
  // Removes the entry with everything below it, under the same rules.
  result::Status removeAll(std::string_view imagePath) const;
  result::Result<std::vector<std::string>> credentialFiles() const;
  result::Result<std::string> privilegeFault() const;
  // The lines of a plain file (none when it is missing); "%s is not a plain file" for anything
  // else, a link included; a line over MaxLineBytes is an error.
  result::Result<std::vector<std::string>> readLines(std::string_view imagePath) const;
};

// Whether an include line of a sudo file can reach beyond /etc/sudoers.d.
bool includesOutside(std::string_view line);
// Whether a sudo line grants something to the agent: a rule for ALL, or naming the agent, %agent,
// #<uid>, or one of `agentNames` ("%group", "%#gid").
bool sudoersNamesAgent(std::string_view line, std::string_view agentUid, const std::vector<std::string>& agentNames);

// The account rules over /etc/passwd and /etc/group, one line at a time. Each line method gives
// the fault it finds, if any; the agent's uid, gid and sudo names are gathered on the way.
struct AccountScan {
  std::optional<std::string> agentUid;
  std::optional<std::string> agentGid;
  std::vector<std::string> agentNames;

  std::optional<std::string> passwdLine(std::string_view line);
  // After the passwd file: the primary group check, and "%#<gid>" as the agent's first name.
  std::optional<std::string> afterPasswd();
  std::optional<std::string> groupLine(std::string_view line);
};

// The texts of `failures`, one per line, as one error; none when there are none.
result::Status joinErrors(const std::vector<result::Error>& failures);

}  // namespace nimbar::guest::clean
