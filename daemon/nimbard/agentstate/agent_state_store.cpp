#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "daemon/nimbard/agentstate/agent_state_file.h"
#include "daemon/nimbard/agentstate/agent_state_save.h"
#include "daemon/nimbard/agentstate/agent_state_snapshot.h"
#include "kit/foundation/byte_count_text.h"
#include "kit/io/atomic_file.h"
#include "kit/unicode/utf8.h"

namespace nimbar::agentstate {

namespace {

using Code = NimbarError::Code;
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

int openRetrying(int dirFd, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dirFd, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Entry names of an open folder that are valid UTF-8, "." and ".." left out.
std::vector<std::string> folderNames(int dirFd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* stream = ::fdopendir(dup);
  if (!stream) {
    ::close(dup);
    return names;
  }
  // fdopendir continues from the shared position; start from the first entry.
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !unicode::isValidUTF8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

std::int64_t secondsOf(std::optional<std::chrono::system_clock::time_point> now) {
  const auto at = now.value_or(std::chrono::system_clock::now());
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

std::optional<UniqueFd> AgentStateStore::openFolder(std::string_view projectID, std::string_view agentID,
                                                        bool create) const {
  if (!isPlainName(projectID))
    throw NimbarError(Code::internal, "The project id is not a plain name, so no state is kept.");
  if (!isPlainName(agentID)) throw NimbarError(Code::internal, "The agent id is not a plain name, so no state is kept.");
  UniqueFd level(openRetrying(AT_FDCWD, storageRoot_.c_str(), kFolderFlags));
  if (!level) throw failure("cannot open the data folder", errno);
  const std::string parts[] = {"projects", std::string(projectID), "agent-state", std::string(agentID)};
  for (const std::string& part : parts) {
    int fd = openRetrying(level.get(), part.c_str(), kFolderFlags);
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == ENOENT) {
      if (!create) return std::nullopt;
      if (::mkdirat(level.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
        throw failure("cannot make the folder " + part, errno);
      fd = openRetrying(level.get(), part.c_str(), kFolderFlags);
      error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
      if (error == ELOOP || error == ENOTDIR)
        throw NimbarError(Code::invalidState,
                          "The agent state folder part " + part + " is a link or not a folder, so it is not used.");
      throw failure("cannot open the folder " + part, error);
    }
    level.reset(fd);
  }
  return level;
}

void AgentStateStore::removeLeftovers(int dirFd, std::optional<std::chrono::system_clock::time_point> now) noexcept {
  try {
    const std::int64_t cutoff = secondsOf(now) - static_cast<std::int64_t>(leftoverAge);
    for (const std::string& name : folderNames(dirFd)) {
      if (!name.starts_with(temporaryPrefix)) continue;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!(st.st_mtim.tv_sec < cutoff)) continue;
      // A save holds its temporary locked for its whole life: one we cannot lock is live, however
      // old its last write (a paused VM, a sleeping host).
      UniqueFd file(openRetrying(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  } catch (...) {
    // Clean-up is best effort; nothing is reported.
  }
}

void AgentStateStore::sweepLeftovers(const std::string& dataRoot,
                                     std::optional<std::chrono::system_clock::time_point> now) noexcept {
  try {
    constexpr int flags = kFolderFlags | O_NONBLOCK;
    UniqueFd root(openRetrying(AT_FDCWD, dataRoot.c_str(), flags));
    if (!root) return;
    UniqueFd projects(openRetrying(root.get(), "projects", flags));
    if (!projects) return;
    for (const std::string& project : folderNames(projects.get())) {
      UniqueFd agentState;
      {
        UniqueFd projectFd(openRetrying(projects.get(), project.c_str(), flags));
        if (!projectFd) continue;
        agentState.reset(openRetrying(projectFd.get(), "agent-state", flags));
      }
      if (!agentState) continue;
      for (const std::string& agent : folderNames(agentState.get())) {
        UniqueFd agentFd(openRetrying(agentState.get(), agent.c_str(), flags));
        if (agentFd) removeLeftovers(agentFd.get(), now);
      }
    }
  } catch (...) {
  }
}

std::string AgentStateStore::setAside(int dirFd, std::string_view reason, const AgentStateFileID* checked) const noexcept {
  std::string message = "The saved agent state could not be used (" + std::string(reason) + "), so the run starts without it.";
  try {
    const std::string suffix = exclusively(dirFd, [&]() -> std::string {
      if (checked) {
        struct stat st {};
        if (::fstatat(dirFd, fileName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            static_cast<std::uint64_t>(st.st_dev) != checked->device || static_cast<std::uint64_t>(st.st_ino) != checked->inode)
          return " A newer saved state took its place.";
      }
      if (beforeSetAsideRename) beforeSetAsideRename();
      if (::renameat(dirFd, fileName.data(), dirFd, badName.data()) != 0)
        return std::string(" It could not be renamed state.bad: ") + std::strerror(errno) + ".";
      (void)io::fsyncRetrying(dirFd);
      return " The file was kept as state.bad.";
    });
    return message + suffix;
  } catch (...) {
    return message;
  }
}

AgentStateLoad AgentStateStore::load(std::string_view projectID, std::string_view agentID,
                                     std::span<const std::string> persist) const {
  auto folder = openFolder(projectID, agentID, false);
  if (!folder) return {AgentStateLoad::None{}};
  const int dir = folder->get();
  removeLeftovers(dir);
  UniqueFd file(openRetrying(dir, fileName.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    if (error == ENOENT) return {AgentStateLoad::None{}};
    if (error == ELOOP) return {AgentStateLoad::Damaged{setAside(dir, "it is a link", nullptr)}};
    throw failure("cannot open the stored state", error);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw failure("cannot read the stored state", errno);
  const AgentStateFileID id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::string reason;
  try {
    if (!S_ISREG(st.st_mode)) throw damage("it is not a regular file");
    AgentStateRecordChecker checker(persist, limits_);
    const AgentStateSummary summary = parse(file.get(), checker, 1 << 20, [](const AgentStateEvent&) {});
    return {AgentStateSnapshot(std::move(file), summary, std::vector<std::string>(persist.begin(), persist.end()),
                               limits_, id)};
  } catch (const NimbarError& error) {
    reason = error.message();
  } catch (const std::exception& error) {
    reason = error.what();
  }
  file.reset();
  return {AgentStateLoad::Damaged{setAside(dir, reason, &id)}};
}

bool AgentStateStore::hasState(std::string_view projectID, std::string_view agentID) const noexcept {
  try {
    const auto folder = openFolder(projectID, agentID, false);
    if (!folder) return false;
    struct stat st {};
    return ::fstatat(folder->get(), fileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  } catch (...) {
    return false;
  }
}

std::string AgentStateStore::setAsideAfterFailedRestore(std::string_view projectID, std::string_view agentID,
                                                        AgentStateFileID file, std::string_view reason) const noexcept {
  std::string message = "The saved agent state was not restored (" + std::string(reason) + "), so the run starts without it.";
  std::optional<UniqueFd> folder;
  try {
    folder = openFolder(projectID, agentID, false);
  } catch (...) {
    return message + " The stored state was kept: its folder could not be opened.";
  }
  if (!folder) return message + " The stored state is gone.";
  const int dir = folder->get();
  try {
    return message + exclusively(dir, [&]() -> std::string {
             struct stat st {};
             if (::fstatat(dir, fileName.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                 static_cast<std::uint64_t>(st.st_dev) != file.device || static_cast<std::uint64_t>(st.st_ino) != file.inode)
               return " A newer saved state took its place and is kept.";
             if (beforeSetAsideRename) beforeSetAsideRename();
             if (::renameat(dir, fileName.data(), dir, badName.data()) != 0)
               return std::string(" It could not be set aside as state.bad: ") + std::strerror(errno) +
                      ". The next run tries it again.";
             (void)io::fsyncRetrying(dir);
             return " It was set aside as state.bad. The next run starts without a saved state and saves a new one.";
           });
  } catch (...) {
    return message;
  }
}

AgentStateSave AgentStateStore::beginSave(std::string_view projectID, std::string_view agentID,
                                          std::span<const std::string> persist,
                                          std::optional<std::chrono::system_clock::time_point> now) const {
  AgentStateRecordChecker checker(persist, limits_);
  auto folder = openFolder(projectID, agentID, true);
  removeLeftovers(folder->get());
  const auto at = now.value_or(std::chrono::system_clock::now());
  return AgentStateSave(std::move(*folder), std::move(checker),
                        SavedAt(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch())));
}

void AgentStateSnapshot::send(const std::function<void(AgentStateEvent)>& emit, std::int64_t chunkBytes) const {
  if (!fd_) throw NimbarError(Code::invalidState, "The saved agent state is closed.");
  AgentStateRecordChecker checker(persist_, limits_);
  (void)AgentStateStore::parse(fd_.get(), checker, std::max<std::int64_t>(chunkBytes, 1), emit);
}

std::string bannerLine(const AgentStateSummary& summary, const std::string& timeZone) {
  const auto bytes = std::min<std::uint64_t>(summary.totalBytes, std::numeric_limits<std::int64_t>::max());
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH:mm"), icu::Locale("en_US_POSIX"), status);
  std::string date;
  if (U_SUCCESS(status)) {
    format.adoptTimeZone(timeZone.empty() ? icu::TimeZone::createDefault()
                                          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // Milliseconds as ICU's double; microseconds from a file are clamped well inside its range.
    const auto micros = std::clamp<std::int64_t>(summary.savedAt.time_since_epoch().count(),
                                                 -(std::int64_t{1} << 52) * 1000, (std::int64_t{1} << 52) * 1000);
    const double millis = std::floor(static_cast<double>(micros) / 1000.0);
    icu::UnicodeString text;
    format.format(millis, text);
    text.toUTF8String(date);
  }
  return "Saved agent state restored: " + fileSizeText(bytes) + ", saved " + date + ".";
}

}  // namespace nimbar::agentstate
