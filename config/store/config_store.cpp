#include "config/store/config_store.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <utility>

#include "kit/foundation/content_hash.h"
#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"
#include "platform/host/host_memory.h"

namespace nimbar::config {

ConfigStore::ConfigStore(std::string homeDirectory, std::optional<ConfigRoot> root,
                         std::shared_ptr<const ConfigStoreFileSystem> fileSystem, std::uint64_t physicalMemory,
                         ConfigLoader::Clock clock)
    : fileSystem_(std::move(fileSystem)),
      loader_(std::move(homeDirectory), std::move(root), fileSystem_, physicalMemory, std::move(clock)) {}

ConfigStore::~ConfigStore() { queue_.join(); }

std::unique_ptr<ConfigStore> ConfigStore::forThisMac(std::optional<ConfigRoot> root) {
  auto home = currentHomeFolder();
  ConfigRoot chosen = root ? std::move(*root) : ConfigRoot::inHome(home);
  auto files = std::make_shared<LocalConfigStoreFileSystem>(chosen.path());
  return std::make_unique<ConfigStore>(std::move(home), std::move(chosen), std::move(files),
                                       platform::LiveHostMemory().physicalMemory(),
                                       [] { return ConfigSnapshot::Clock::now(); });
}

// ---- The serial queue ----

template <class T>
T ConfigStore::onQueue(std::function<T()> work) {
  // Already on the queue (a step calling an operation): run in place rather than wait on itself.
  if (queue_.get_executor().running_in_this_thread()) return work();
  std::packaged_task<T()> task(std::move(work));
  auto result = task.get_future();
  asio::post(queue_, [&task] { task(); });
  return result.get();
}

// Arguments of co_await expressions are named locals: g++ 12 mis-destroys temporaries made inside
// a co_await expression.
template <class T>
asio::awaitable<T> ConfigStore::onQueueAsync(std::function<T()> work) {
  auto task = [w = std::move(work)]() -> asio::awaitable<T> { co_return w(); };
  auto onStoreQueue = asio::co_spawn(queue_.get_executor(), std::move(task), asio::use_awaitable);
  T result = co_await std::move(onStoreQueue);
  co_return result;
}

ConfigFileText ConfigStore::read(const std::string& path) {
  return onQueue<ConfigFileText>([&] { return readNow(path); });
}
std::vector<Diagnostic> ConfigStore::validate(const std::string& path, const std::string& text) {
  return onQueue<std::vector<Diagnostic>>([&] { return validateNow(path, text); });
}
ConfigSaveResult ConfigStore::save(const std::string& path, const std::string& text, const std::string& baseHash) {
  return onQueue<ConfigSaveResult>([&] { return saveNow(path, text, baseHash); });
}

asio::awaitable<ConfigFileText> ConfigStore::readAsync(std::string path) {
  std::function<ConfigFileText()> work = [this, p = std::move(path)] { return readNow(p); };
  ConfigFileText result = co_await onQueueAsync<ConfigFileText>(std::move(work));
  co_return result;
}
asio::awaitable<std::vector<Diagnostic>> ConfigStore::validateAsync(std::string path, std::string text) {
  std::function<std::vector<Diagnostic>()> work = [this, p = std::move(path), t = std::move(text)] {
    return validateNow(p, t);
  };
  std::vector<Diagnostic> result = co_await onQueueAsync<std::vector<Diagnostic>>(std::move(work));
  co_return result;
}
asio::awaitable<ConfigSaveResult> ConfigStore::saveAsync(std::string path, std::string text, std::string baseHash) {
  std::function<ConfigSaveResult()> work = [this, p = std::move(path), t = std::move(text), b = std::move(baseHash)] {
    return saveNow(p, t, b);
  };
  ConfigSaveResult result = co_await onQueueAsync<ConfigSaveResult>(std::move(work));
  co_return result;
}

// ---- The three operations ----

ConfigFileText ConfigStore::readNow(const std::string& path) const {
  const auto location = locate(path);
  refuseLinks(location);
  const auto bytes = onDisk(location);
  if (!bytes) return {location.path, location.kind, false, "", std::string(missingFileHash), {}};
  auto validated = validation(*bytes, location);
  return {location.path, location.kind, true, unicode::replacingInvalidUTF8(*bytes), ContentHash::sha256Hex(*bytes),
          std::move(validated.diagnostics)};
}

std::vector<Diagnostic> ConfigStore::validateNow(const std::string& path, const std::string& text) const {
  const auto location = locate(path);
  return validation(text, location).diagnostics;
}

ConfigSaveResult ConfigStore::saveNow(const std::string& path, const std::string& text,
                                      const std::string& baseHash) const {
  const auto location = locate(path);
  refuseLinks(location);
  const std::string_view bytes = text;  // validated, written and hashed as given
  auto validated = validation(bytes, location);
  if (!validated.isValid()) {
    logger_.write(log::Level::info, "refused an invalid save of " + location.path);
    const auto message = shown(location.path) + " was not saved: " + count(validated.diagnostics) + " in the new text.";
    throw NimbarError::configInvalid(std::move(validated.diagnostics), message);
  }
  requireBase(baseHash, location);
  prepareFolders(location);
  removeLeftoverTemporaryFiles(location.folder);

  const std::string temporary = location.folder + "/" + std::string(temporaryFilePrefix) + newUUIDText(UUIDLetters::lower);
  try {
    fileSystem_->createExclusiveFile(temporary, filePermissions);
    fileSystem_->write(bytes, temporary);
    fileSystem_->synchronizeFile(temporary);
    // Another program may have written the file or put a link on its way meanwhile.
    refuseLinks(location);
    requireBase(baseHash, location);
    fileSystem_->rename(temporary, location.path);
  } catch (const NimbarError& error) {
    try {
      fileSystem_->removeFile(temporary);
    } catch (const NimbarError&) {
      // The save failed already; a temporary file left behind is removed by the next save here.
    }
    if (error.code() == NimbarError::Code::conflict || error.code() == NimbarError::Code::invalidState) throw;
    logger_.write(log::Level::error, "save of " + location.path + " failed: " + error.message());
    throw NimbarError(NimbarError::Code::internal,
                      shown(location.path) + " was not saved; the file on disk is unchanged. " + error.message());
  }
  try {
    fileSystem_->synchronizeDirectory(location.folder);
  } catch (const NimbarError& error) {
    logger_.write(log::Level::error, "flush of " + location.folder + " failed: " + error.message());
    throw NimbarError(NimbarError::Code::internal, shown(location.path) +
                                                       " was replaced, but the change may not be on the disk yet. " +
                                                       std::string(rawText(ConfigConflictChoice::reload)) +
                                                       " to see the file. " + error.message());
  }
  logger_.write(log::Level::info, "saved " + location.path);
  return {location.path, ContentHash::sha256Hex(bytes)};
}

// ---- The steps ----

std::string ConfigStore::count(const std::vector<Diagnostic>& diagnostics) {
  return diagnostics.size() == 1 ? "1 problem" : std::to_string(diagnostics.size()) + " problems";
}

ConfigStore::Location ConfigStore::locate(const std::string& path) const {
  const ConfigRoot& root = loader_.root();
  if (path == root.globalFilePath()) return {path, ConfigKind::global, std::nullopt, root.path(), {root.path()}};
  if (const auto id = root.projectID(path)) {
    const std::string folder = root.projectsFolderPath() + "/" + *id;
    return {path, ConfigKind::project, *id, folder, {root.path(), root.projectsFolderPath(), folder}};
  }
  throw NimbarError(NimbarError::Code::notFound, shown(path) + " is not an Nimbar configuration file. Nimbar saves " +
                                                     shown(root.globalFilePath()) + " and " +
                                                     shown(root.projectsFolderPath()) + "/<project>/" +
                                                     std::string(ConfigRoot::fileName) + " only.");
}

void ConfigStore::refuseLinks(const Location& location) const {
  const auto problem = ConfigRoot::firstProblem(location.path, location.folders, *fileSystem_);
  if (!problem) return;
  const std::string_view reason = problem->kind == StoreItemKind::symbolicLink ? "is a symbolic link"
                                  : problem->isFile                            ? "is not a regular file"
                                                                               : "is not a folder";
  throw refusal(problem->path, reason, location);
}

NimbarError ConfigStore::refusal(const std::string& problemPath, std::string_view reason,
                                 const Location& location) const {
  logger_.write(log::Level::info, "refused " + location.path + ": " + std::string(reason));
  return NimbarError(NimbarError::Code::invalidState,
                     shown(problemPath) + " " + std::string(reason) +
                         "; Nimbar does not follow links in its settings folder. Replace it with a real " +
                         (problemPath == location.path ? "file" : "folder") + ".");
}

std::optional<std::string> ConfigStore::onDisk(const Location& location) const {
  auto read = fileSystem_->readStoredFile(location.path, maximumTextBytes + 1);
  switch (read.kind) {
    case ConfigFileRead::Kind::contents:
      if (read.bytes.size() > maximumTextBytes)
        throw NimbarError(NimbarError::Code::invalidState, shown(location.path) + " cannot be read: it is larger than " +
                                                               std::to_string(maximumTextBytes) + " bytes.");
      break;
    case ConfigFileRead::Kind::missing:
      return std::nullopt;
    case ConfigFileRead::Kind::unreadable:
      throw NimbarError(NimbarError::Code::invalidState, shown(location.path) + " cannot be read: " + read.reason + ".");
  }
  return std::move(read.bytes);
}

void ConfigStore::requireBase(const std::string& baseHash, const Location& location) const {
  const auto bytes = onDisk(location);
  const std::string current = bytes ? ContentHash::sha256Hex(*bytes) : std::string(missingFileHash);
  if (current == baseHash) return;
  logger_.write(log::Level::info, "refused a save of " + location.path + ": changed on disk");
  throw NimbarError(NimbarError::Code::conflict,
                    shown(location.path) + " changed on disk since it was opened, so it was not saved. " +
                        std::string(rawText(ConfigConflictChoice::reload)) + " to see the file on disk, or " +
                        std::string(rawText(ConfigConflictChoice::overwrite)) + " to replace it with your text.");
}

FileValidation ConfigStore::validation(std::string_view bytes, const Location& location) const {
  const auto snapshot = loader_.load();
  return loader_.validate(bytes, location.path, location.kind, snapshot.neighbours(location.path));
}

void ConfigStore::prepareFolders(const Location& location) const {
  for (const auto& folder : location.folders)
    if (fileSystem_->linkKind(folder) == StoreItemKind::missing) fileSystem_->makeDirectory(folder, folderPermissions);
  const auto bits = fileSystem_->permissions(location.folder);
  if (!bits || (*bits & 0777) != folderPermissions)
    fileSystem_->setPermissionsWithoutFollowingLinks(folderPermissions, location.folder);
}

void ConfigStore::removeLeftoverTemporaryFiles(const std::string& folder) const {
  const auto names = fileSystem_->directoryEntries(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(temporaryFilePrefix)) continue;
    const std::string path = folder + "/" + name;
    if (fileSystem_->linkKind(path) != StoreItemKind::file) continue;
    try {
      fileSystem_->removeFile(path);
    } catch (const NimbarError&) {
      // A leftover that cannot go now stays for a later save; this save does not depend on it.
    }
  }
}

std::string ConfigStore::shown(const std::string& path) const {
  const std::string& home = loader_.homeDirectory();
  if (path == home) return "~";
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/')
    return "~" + path.substr(home.size());
  return path;
}

}  // namespace nimbar::config
