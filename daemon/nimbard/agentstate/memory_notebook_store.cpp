#include "daemon/nimbard/agentstate/memory_notebook_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/io/atomic_file.h"
#include "kit/unicode/utf8.h"

namespace nimbar::agentstate {

namespace {

using Code = NimbarError::Code;
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

int openRetrying(int dirFd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dirFd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void checkName(std::string_view name) {
  if (!MemoryLimits::isNotebookFileName(name))
    throw NimbarError(Code::invalidState, "A notebook file name must be one plain Markdown name.");
}

std::string replacingBadUTF8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto bad = unicode::firstInvalidUTF8(bytes);
    out += bytes.substr(0, bad.value_or(bytes.size()));
    if (!bad) break;
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(*bad + 1);
  }
  return out;
}

std::vector<std::string> names(int dirFd) {
  std::vector<std::string> out;
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* stream = ::fdopendir(dup);
  if (!stream) {
    ::close(dup);
    return out;
  }
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.push_back(replacingBadUTF8(name));
  }
  ::closedir(stream);
  return out;
}

}  // namespace

std::optional<UniqueFd> MemoryNotebookStore::openParent(bool create) const {
  UniqueFd root(openRetrying(AT_FDCWD, storageRoot_.c_str(), kFolderFlags));
  if (!root) throw NimbarError(Code::internal, "The data folder cannot be opened.");
  int fd = openRetrying(root.get(), "memory", kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    (void)::mkdirat(root.get(), "memory", 0700);
    fd = openRetrying(root.get(), "memory", kFolderFlags);
  }
  if (fd >= 0) return UniqueFd(fd);
  if (errno == ENOENT) return std::nullopt;
  throw NimbarError(Code::invalidState, "The memory folder is a link or not a folder, so it is not used.");
}

std::optional<UniqueFd> MemoryNotebookStore::openFolder(const MemoryLinkID& link, bool create) const {
  auto parent = openParent(create);
  if (!parent) return std::nullopt;
  const char* name = link.rawValue().c_str();
  int fd = openRetrying(parent->get(), name, kFolderFlags);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return std::nullopt;
    (void)::mkdirat(parent->get(), name, 0700);
    fd = openRetrying(parent->get(), name, kFolderFlags);
  }
  if (fd < 0) throw NimbarError(Code::invalidState, "A notebook folder is a link or not a folder, so it is not used.");
  return UniqueFd(fd);
}

std::vector<MemoryNotebookFile> MemoryNotebookStore::files(const MemoryLinkID& link) const {
  std::vector<MemoryNotebookFile> out;
  const auto folder = openFolder(link, false);
  if (!folder) return out;
  for (const std::string& name : names(folder->get())) {
    if (static_cast<std::int64_t>(out.size()) >= maxFiles) break;
    if (!MemoryLimits::isNotebookFileName(name)) continue;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<std::int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> MemoryNotebookStore::read(const MemoryLinkID& link, std::string_view name) const {
  checkName(name);
  const auto folder = openFolder(link, false);
  if (!folder) return std::nullopt;
  UniqueFd file(openRetrying(folder->get(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    throw NimbarError(Code::invalidState, "A notebook file cannot be opened safely.");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxFileBytes)
    throw NimbarError(Code::invalidState, "A notebook file is not a regular file of at most 64 KiB.");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return replacingBadUTF8(bytes);
}

std::string MemoryNotebookStore::hash(const MemoryLinkID& link, std::string_view name) const {
  return MemoryText::hash(read(link, name).value_or(""));
}

void MemoryNotebookStore::write(const MemoryLinkID& link, std::string_view name, std::string_view text) const {
  checkName(name);
  const std::string clean = MemoryText::clean(text);
  if (static_cast<std::int64_t>(clean.size()) > maxFileBytes)
    throw NimbarError(Code::capacity, "A notebook file is larger than 64 KiB.");
  const auto folder = openFolder(link, true);
  if (!folder) throw NimbarError(Code::internal, "The notebook folder could not be made.");
  const int dir = folder->get();
  const std::string temporary = ".tmp-" + newUUIDText(UUIDLetters::upper);
  const NimbarError failed(Code::internal, "A notebook file could not be written.");
  UniqueFd file(openRetrying(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw failed;
  // Synced before the rename and the folder after it, so a crash leaves the old text or the new.
  const bool ok = io::writeAll(file.get(), clean) == 0 && io::fsyncRetrying(file.get()) == 0;
  file.reset();
  if (!ok || ::renameat(dir, temporary.c_str(), dir, std::string(name).c_str()) != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    throw failed;
  }
  (void)io::fsyncRetrying(dir);
}

void MemoryNotebookStore::remove(const MemoryLinkID& link, std::string_view name) const {
  checkName(name);
  const auto folder = openFolder(link, false);
  if (!folder) return;
  if (::unlinkat(folder->get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    throw NimbarError(Code::internal, "A notebook file could not be removed.");
}

std::optional<MemoryText::Prefix> MemoryNotebookStore::copyText(const MemoryLinkID& link, std::int64_t maxBytes) const {
  const auto listed = files(link);
  if (listed.empty()) return std::nullopt;
  const std::string note =
      "\n\n(The notebook is longer than " + std::to_string(maxBytes / 1024) + " KiB; the rest is left out.)\n";
  std::string joined;
  for (const auto& file : listed) {
    const auto text = read(link, file.name);
    if (!text) continue;
    joined += "## " + file.name + "\n\n" + MemoryText::clean(*text) + "\n\n";
  }
  std::int64_t budget = 0;
  if (__builtin_sub_overflow(maxBytes, static_cast<std::int64_t>(note.size()), &budget)) budget = -1;
  auto kept = MemoryText::prefix(joined, budget);
  if (kept.cut) kept.text += note;
  return kept;
}

void MemoryNotebookStore::removeNotebook(const MemoryLinkID& link) const {
  {
    const auto folder = openFolder(link, false);
    if (!folder) return;
    for (const std::string& name : names(folder->get())) ::unlinkat(folder->get(), name.c_str(), 0);
  }
  const auto parent = openParent(false);
  if (!parent) return;
  ::unlinkat(parent->get(), link.rawValue().c_str(), AT_REMOVEDIR);
}

}  // namespace nimbar::agentstate
