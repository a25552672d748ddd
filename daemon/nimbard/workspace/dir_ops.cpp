#include "daemon/nimbard/workspace/dir_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon::DirOps {

namespace {
constexpr int kRemoveDepthLimit = 511;
}  // namespace

NimbarError fail(std::string_view phrase, std::string_view path, int error) {
  std::string message(phrase);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(error);
  message += '.';
  return NimbarError(NimbarError::Code::internal, std::move(message));
}

NimbarError folderTooLarge(std::int64_t limit) {
  return NimbarError(NimbarError::Code::capacity, "A folder in the project has more than " + std::to_string(limit) +
                                                      " entries. Nimbar does not copy a project this large.");
}

void arrange(std::vector<std::string>& names, std::int64_t& unreadable) {
  const auto bad = std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !unicode::isValidUTF8(n); });
  unreadable += static_cast<std::int64_t>(names.end() - bad);
  names.erase(bad, names.end());
  const bool ascii = std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
  if (ascii) {
    std::sort(names.begin(), names.end());
    return;
  }
  // UTF-8 byte order is scalar order; the normalised form puts canonically equal names together.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) {
    std::string key = unicode::toNFC(n).value_or(n);
    keyed.emplace_back(std::move(key), std::move(n));
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

std::vector<std::string> names(int fd, std::int64_t& unreadable, std::int64_t limit) {
  std::vector<std::string> out;
  const std::size_t max = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  if (const int error = io::listFolder(fd, out, max)) {
    if (error == E2BIG) throw folderTooLarge(limit);
    throw fail("Can't read the folder", "", error);
  }
  arrange(out, unreadable);
  return out;
}

int openFolder(int parent, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string n(name);
  return ::openat(parent, n.c_str(), dirFlags);
}

void removeTree(int parent, std::string_view name, int depth) {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw fail("Can't remove", name);
  }
  // The walk stays on the device of the folder that holds the entry: a volume mounted inside a
  // copy is never emptied through it.
  struct stat parentStatus {};
  if (::fstat(parent, &parentStatus) != 0) throw fail("Can't remove", name);
  const auto failed = io::removeTree(parent, name, parentStatus.st_dev, depth, kRemoveDepthLimit);
  if (!failed) return;
  if (failed->error == ELOOP && failed->step == io::WalkStep::status)
    throw NimbarError(NimbarError::Code::internal, "Can't remove " + n + ": the folder is too deep.");
  if (failed->step == io::WalkStep::open) throw fail("Can't open", name, failed->error);
  throw fail("Can't remove", name, failed->error);
}

std::string joinPath(std::string_view relative, std::string_view name) {
  std::string out(relative);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

NimbarError walkError(const io::WalkFailure& failure, std::string_view folder, std::int64_t folderLimit) {
  switch (failure.step) {
    case io::WalkStep::status:
      return fail("Can't read", joinPath(folder, failure.name), failure.error);
    case io::WalkStep::open:
      return fail("Can't open", joinPath(folder, failure.name), failure.error);
    case io::WalkStep::identity:
      return NimbarError(NimbarError::Code::conflict,
                         joinPath(folder, failure.name) + " changed while it was being copied.");
    case io::WalkStep::listing:
      if (failure.error == E2BIG) return folderTooLarge(folderLimit);
      // The folder being listed is `folder` itself.
      if (folder.empty()) {
        return NimbarError(NimbarError::Code::internal,
                           std::string("Can't read the folder: ") + std::strerror(failure.error) + ".");
      }
      return fail("Can't read the folder", folder, failure.error);
    case io::WalkStep::visitor:
      break;
  }
  return fail("Can't read", joinPath(folder, failure.name), failure.error);
}

}  // namespace nimbar::daemon::DirOps
