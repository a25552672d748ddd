#include "kit/guest/configure_run.h"

#include <set>
#include <unordered_set>

#include "kit/guest/wire_check.h"
#include "kit/guest/wire_fields.h"
#include "kit/guest/wire_json.h"
#include "kit/unicode/unicode.h"

namespace nimbar {

// ---------------------------------------------------------------------------------------------
// Mount paths

std::vector<std::string_view> ConfigureRun::cleanComponents(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(piece);
  }
  return out;
}

bool ConfigureRun::overlaps(std::string_view a, std::string_view b) {
  const auto pa = cleanComponents(a);
  const auto pb = cleanComponents(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return false;
  return true;
}

std::optional<std::string> ConfigureRun::mountPathRefusal(std::string_view path, std::string_view home) {
  if (cleanComponents(path).empty()) return "is the root folder";
  const auto refusal = [](std::string_view root) { return "overlaps " + std::string(root) + ", which the VM keeps for itself"; };
  if (overlaps(path, home)) return refusal(home);
  for (auto root : refusedMountRoots)
    if (overlaps(path, root)) return refusal(root);
  for (auto root : volumeRefusedMountRoots)
    if (overlaps(path, root)) return refusal(root);
  return std::nullopt;
}

std::string ConfigureRun::volumeSubpath(std::int64_t index) {
  return std::string(volumesFolder) + "/" + std::to_string(index + 1);
}

// ---------------------------------------------------------------------------------------------
// Checks

namespace {
using C = WireCheck::Characters;

// The NFC forms of texts already known to be UTF-8, so that equivalent spellings collide.
std::string composed(const std::string& text) { return unicode::toNFC(text).value_or(text); }
}  // namespace

void WireCheck::volumes(const ConfigureRun& message) const {
  count(message.volumes.size(), "volumes", ConfigureRun::maxVolumes);
  for (std::size_t i = 0; i < message.volumes.size(); ++i) {
    const RunVolume& volume = message.volumes[i];
    const std::string expected = ConfigureRun::volumeSubpath(static_cast<std::int64_t>(i));
    if (volume.subpath != expected)
      refuse("\"volumes\" entry " + std::to_string(i + 1) + " has the sub-folder " + WireJSON::quoted(volume.subpath) +
             ", not \"" + expected + "\"");
    string(volume.mountPath, "volumes", C::cleanAbsolutePath, GuestLimits::pathBytes);
    if (auto reason = ConfigureRun::mountPathRefusal(volume.mountPath, message.guestUser.home))
      refuse("a \"volumes\" mount path " + *reason);
    if (ConfigureRun::overlaps(volume.mountPath, message.mountPath))
      refuse("a \"volumes\" mount path overlaps the workspace's mount path");
    for (std::size_t j = 0; j < i; ++j)
      if (ConfigureRun::overlaps(message.volumes[j].mountPath, volume.mountPath))
        refuse("two \"volumes\" mount paths overlap");
  }
}

void WireCheck::forwardPorts(const ConfigureRun& message) const {
  count(message.forwardPorts.size(), "forwardPorts", ConfigureRun::maxForwardPorts);
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t port : message.forwardPorts) {
    integer(port, "forwardPorts", ConfigureRun::forwardPortRange);
    if (!seen.insert(port).second) refuse("\"forwardPorts\" names port " + std::to_string(port) + " twice");
  }
}

void WireCheck::systemFiles(std::span<const RunSystemFile> files) const {
  count(files.size(), "systemFiles", GuestLimits::systemFiles);
  std::unordered_set<std::string_view> paths;
  std::size_t total = 0;
  for (const RunSystemFile& file : files) {
    string(file.path, "systemFiles", C::cleanAbsolutePath, GuestLimits::systemFilePathBytes);
    const auto parts = components(file.path);
    if (parts.size() < 2 || parts[0] != "etc") refuse("a \"systemFiles\" path is not below /etc/");
    if (file.mode != RunSystemFile::modes[0] && file.mode != RunSystemFile::modes[1])
      refuse("a \"systemFiles\" mode is not 0644 or 0600");
    if (!paths.insert(file.path).second) refuse("\"systemFiles\" names a path twice");
    total += file.data.size();
  }
  if (total > static_cast<std::size_t>(GuestLimits::systemFilesBytes))
    refuse("\"systemFiles\" hold " + std::to_string(total) + " bytes, more than 8192");
}

void WireCheck::contextFiles(std::span<const RunContextFile> files) const {
  count(files.size(), "contextFiles", GuestLimits::contextFiles);
  std::unordered_set<std::string_view> ids;
  for (const RunContextFile& file : files) {
    string(file.id, "contextFiles id", C::contextId, GuestLimits::contextIdBytes);
    string(file.path, "contextFiles path", C::cleanRelativePath, GuestLimits::relativePathBytes);
    if (!ids.insert(file.id).second) refuse("\"contextFiles\" names an id twice");
  }
}

void WireCheck::configureRun(const ConfigureRun& m) const {
  string(m.runId, "runId", C::identifier, GuestLimits::identifierBytes);
  literal(m.shareTag, "shareTag", ConfigureRun::shareTagValue);
  string(m.mountPath, "mountPath", C::cleanAbsolutePath, GuestLimits::pathBytes);
  literal(m.workspaceSubpath, "workspaceSubpath", ConfigureRun::workspaceSubpathValue);
  string(m.guestUser.name, "guestUser", C::userName, GuestLimits::userNameBytes);
  integer(m.guestUser.uid, "guestUser uid", GuestLimits::userId);
  integer(m.guestUser.gid, "guestUser gid", GuestLimits::userId);
  string(m.guestUser.home, "guestUser home", C::cleanAbsolutePath, GuestLimits::pathBytes);
  string(m.workingFolder, "workingFolder", C::cleanAbsolutePath, GuestLimits::pathBytes);
  {
    const auto folder = components(m.workingFolder);
    const auto mount = components(m.mountPath);
    if (folder.size() < mount.size() || !std::equal(mount.begin(), mount.end(), folder.begin()))
      refuse("\"workingFolder\" is not the mount path or below it");
  }
  count(m.environment.size(), "environment", GuestLimits::environmentEntries);
  // The map is sorted, so with several bad variables the one named is always the same.
  for (const auto& [name, value] : m.environment) {
    string(name, "environment", C::environmentName, GuestLimits::environmentNameBytes);
    string(value, "environment", C::singleLine, GuestLimits::environmentValueBytes, true);
  }
  count(m.argv.size(), "argv", GuestLimits::argvEntries);
  if (m.argv.empty()) refuse("\"argv\" has no entry");
  for (std::size_t i = 0; i < m.argv.size(); ++i)
    string(m.argv[i], "argv", C::multiLine, GuestLimits::argumentBytes, i > 0);
  string(m.caCertificate, "caCertificate", C::noNUL, GuestLimits::caCertificateBytes, true);
  count(m.vmLocalFolders.size(), "vmLocalFolders", GuestLimits::vmLocalFolders);
  for (const auto& folder : m.vmLocalFolders)
    string(folder, "vmLocalFolders", C::cleanRelativePath, GuestLimits::relativePathBytes);
  {
    std::set<std::string> seen;
    for (const auto& folder : m.vmLocalFolders)
      if (!seen.insert(composed(folder)).second) refuse("\"vmLocalFolders\" names a folder twice");
  }
  count(m.homeFiles.size(), "homeFiles", GuestLimits::homeFiles);
  std::size_t total = 0;
  for (const RunHomeFile& file : m.homeFiles) {
    string(file.path, "homeFiles", C::cleanRelativePath, GuestLimits::relativePathBytes);
    const bool octal = file.mode.size() == static_cast<std::size_t>(GuestLimits::homeFileModeDigits) &&
                       file.mode[0] == '0' && std::all_of(file.mode.begin(), file.mode.end(), isOctalDigit);
    if (!octal) refuse("\"homeFiles\" has a mode that is not 4 octal digits starting with 0");
    total += file.data.size();
  }
  if (total > static_cast<std::size_t>(GuestLimits::homeFilesBytes))
    refuse("\"homeFiles\" hold " + std::to_string(total) + " bytes, more than 262144");
  {
    std::set<std::string> seen;
    for (const RunHomeFile& file : m.homeFiles)
      if (!seen.insert(composed(file.path)).second) refuse("\"homeFiles\" names a path twice");
  }
  persist(m.persist);
  volumes(m);
  forwardPorts(m);
  systemFiles(m.systemFiles);
  contextFiles(m.contextFiles);
}

// ---------------------------------------------------------------------------------------------
// Readers

std::vector<RunHomeFile> WireFields::homeFiles(std::string_view name, std::int64_t limit) const {
  std::vector<RunHomeFile> out;
  for (const WireFields& entry : objects(name, limit, {"path", "mode", "data"}))
    out.push_back({entry.string("path"), entry.string("mode"), entry.base64("data")});
  return out;
}

std::vector<RunSystemFile> WireFields::systemFiles(std::string_view name, std::int64_t limit) const {
  std::vector<RunSystemFile> out;
  for (const WireFields& entry : objects(name, limit, {"path", "mode", "data"}))
    out.push_back({entry.string("path"), entry.string("mode"), entry.base64("data", GuestLimits::systemFilesBytes)});
  return out;
}

std::vector<RunContextFile> WireFields::contextFiles(std::string_view name, std::int64_t limit) const {
  std::vector<RunContextFile> out;
  for (const WireFields& entry : objects(name, limit, {"id", "base", "path", "folder"})) {
    RunContextFile file;
    file.id = entry.string("id");
    file.base = entry.choice<RunContextBase>("base");
    file.path = entry.string("path");
    file.folder = entry.boolean("folder");
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<RunVolume> WireFields::volumes(std::string_view name, std::int64_t limit) const {
  std::vector<RunVolume> out;
  for (const WireFields& entry : objects(name, limit, {"subpath", "mountPath"}))
    out.push_back({entry.string("subpath"), entry.string("mountPath")});
  return out;
}

}  // namespace nimbar
