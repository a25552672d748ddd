#include "daemon/nimbard/workspace/forbidden_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "kit/io/unique_fd.h"
#include "platform/host/system_folders.h"

namespace nimbar::daemon {
namespace {

constexpr int kMaxChain = 4096;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr std::string_view kConfig = "the configuration folder (~/.nimbar-preview)";
constexpr std::string_view kData = "the data folder (storage.root)";

bool contains(const std::vector<FileIdentity>& chain, std::size_t from, const FileIdentity& id) {
  return std::find(chain.begin() + static_cast<std::ptrdiff_t>(std::min(from, chain.size())), chain.end(), id) !=
         chain.end();
}

[[noreturn]] void refuse(std::string problem) { throw Refusal{std::move(problem)}; }

}  // namespace

std::vector<FileIdentity> FileIdentity::chain(int fd) {
  UniqueFd current(fd);
  std::vector<FileIdentity> out;
  for (int step = 0; step < kMaxChain && current; ++step) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) break;
    const FileIdentity id(st);
    if (!out.empty() && out.back() == id) break;  // the parent of "/" is "/"
    out.push_back(id);
    current.reset(::openat(current.get(), "..", kFolderFlags));
  }
  return out;
}

std::optional<std::vector<FileIdentity>> FileIdentity::chain(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return std::nullopt;
  return chain(fd);
}

std::vector<std::string> ForbiddenFolders::defaultSystemFolders() {
  return {platform::kSystemFolders.begin(), platform::kSystemFolders.end()};
}
std::vector<std::string> ForbiddenFolders::defaultVolumeFolders() {
  return {platform::kVolumeFolders.begin(), platform::kVolumeFolders.end()};
}

NimbarError Refusal::error(std::string_view path) const {
  return NimbarError(NimbarError::Code::shareRefused,
                     std::string(path) + " " + problem +
                         ", which a VM can't share. Use the project's own folder, such as ~/Projects/web-app.");
}

std::optional<FileIdentity> ResolvedFolders::first(const std::optional<std::vector<FileIdentity>>& chain) {
  if (!chain || chain->empty()) return std::nullopt;
  return chain->front();
}

ResolvedFolders::ResolvedFolders(const ForbiddenFolders& folders)
    : home_(FileIdentity::chain(folders.homeFolder)),
      config_(FileIdentity::chain(folders.configRoot)),
      data_(FileIdentity::chain(folders.dataFolder)),
      slash_(first(FileIdentity::chain(std::string("/")))) {
  for (const std::string& path : folders.systemFolders)
    if (auto id = first(FileIdentity::chain(path))) system_.emplace_back(path, *id);
  for (const std::string& path : folders.volumeFolders)
    if (auto id = first(FileIdentity::chain(path))) volumes_.emplace_back(path, *id);
}

void ResolvedFolders::check(int fd, ShareKind kind) const {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) refuse("can't be checked (no descriptor)");
  const std::vector<FileIdentity> chain = FileIdentity::chain(copy);
  if (chain.empty()) refuse("can't be read");
  const FileIdentity& self = chain.front();
  if (slash_ && self == *slash_) refuse("is the root folder");
  for (const auto& [path, id] : volumes_)
    if (self == id) refuse("is the folder of mounted volumes (" + path + ")");
  if (home_ && !home_->empty()) {
    if (self == home_->front()) refuse("is the home folder");
    if (contains(*home_, 1, self)) refuse("contains the home folder");
  }
  if (config_ && !config_->empty()) {
    if (self == config_->front()) refuse("is " + std::string(kConfig));
    if (contains(*config_, 1, self)) refuse("contains " + std::string(kConfig));
    if (contains(chain, 1, config_->front())) refuse("is inside " + std::string(kConfig));
  }
  if (data_ && !data_->empty()) {
    if (self == data_->front()) refuse("is " + std::string(kData));
    if (contains(*data_, 1, self)) refuse("contains " + std::string(kData));
    if (kind == ShareKind::project && contains(chain, 1, data_->front()))
      refuse("is inside " + std::string(kData) + " and is not a workspace");
  }
  for (const auto& [path, id] : system_) {
    if (self == id) refuse("is the system folder " + path);
    if (contains(chain, 1, id)) refuse("is in the system folder " + path);
  }
  // The root of a volume (a btrfs subvolume too): its parent lies on another device.
  const UniqueFd parent(::openat(fd, "..", kFolderFlags));
  if (parent) {
    struct stat st {};
    if (::fstat(parent.get(), &st) == 0 && st.st_dev != self.device) refuse("is the root of a volume");
  }
}

std::optional<std::string> ResolvedFolders::label(const FileIdentity& identity) const {
  if (const auto h = first(home_); h && *h == identity) return "the home folder";
  if (const auto c = first(config_); c && *c == identity) return std::string(kConfig);
  if (const auto d = first(data_); d && *d == identity) return std::string(kData);
  for (const auto& [path, id] : system_)
    if (id == identity) return "the system folder " + path;
  if (slash_ && *slash_ == identity) return "the root folder";
  for (const auto& [path, id] : volumes_)
    if (id == identity) return "the folder of mounted volumes (" + path + ")";
  return std::nullopt;
}

}  // namespace nimbar::daemon
