// The configuration store: the daemon's only writer of settings files, and the way the app's
// settings pages read, check and save the Global file and the project files. It runs one operation
// at a time on its own serial queue (one thread of its own, never another actor's strand), keeps
// nothing between calls, refuses links anywhere on a file's way, and saves atomically only while
// the file on disk still has the hash the caller last saw.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/files/config_loader.h"
#include "config/store/config_store_file_system.h"
#include "kit/config/config_store_records.h"
#include "kit/log/logger.h"

namespace nimbar::config {

class ConfigStore {
 public:
  // Where a settings file lies; only `locate` makes one.
  struct Location {
    std::string path;  // exactly as the caller gave it
    ConfigKind kind = ConfigKind::global;
    std::optional<std::string> projectID;
    std::string folder;                // the folder that holds the file
    std::vector<std::string> folders;  // the root down to `folder`
    bool operator==(const Location&) const = default;
  };

  static constexpr std::string_view missingFileHash = "";
  static constexpr mode_t filePermissions = 0600;
  static constexpr mode_t folderPermissions = ConfigRoot::folderPermissions;
  static constexpr std::string_view temporaryFilePrefix = ".config.yaml.saving-";
  // The largest file the store reads: the largest text a save carries.
  static constexpr std::size_t maximumTextBytes = 4194304;

  // Without a root, ".nimbar-preview" in the home folder. The loader uses the same file system.
  ConfigStore(std::string homeDirectory, std::optional<ConfigRoot> root,
              std::shared_ptr<const ConfigStoreFileSystem> fileSystem, std::uint64_t physicalMemory,
              ConfigLoader::Clock clock);
  // Waits for the operation in progress and any queued ones.
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  static std::unique_ptr<ConfigStore> forThisMac(std::optional<ConfigRoot> root = std::nullopt);

  const ConfigLoader& loader() const noexcept { return loader_; }

  // Each runs whole on the store's queue; the calling thread waits for it. Throw NimbarError.
  ConfigFileText read(const std::string& path);
  std::vector<Diagnostic> validate(const std::string& path, const std::string& text);
  ConfigSaveResult save(const std::string& path, const std::string& text, const std::string& baseHash);

  // The same for coroutines: the work runs on the store's queue and the caller resumes on its own
  // executor.
  asio::awaitable<ConfigFileText> readAsync(std::string path);
  asio::awaitable<std::vector<Diagnostic>> validateAsync(std::string path, std::string text);
  asio::awaitable<ConfigSaveResult> saveAsync(std::string path, std::string text, std::string baseHash);

  // "1 problem", else "{n} problems".
  static std::string count(const std::vector<Diagnostic>& diagnostics);

  // The steps beneath the three operations; they run on the store's queue.
  Location locate(const std::string& path) const;
  void refuseLinks(const Location& location) const;
  std::optional<std::string> onDisk(const Location& location) const;
  void requireBase(const std::string& baseHash, const Location& location) const;
  FileValidation validation(std::string_view bytes, const Location& location) const;
  void prepareFolders(const Location& location) const;
  void removeLeftoverTemporaryFiles(const std::string& folder) const;
  NimbarError refusal(const std::string& problemPath, std::string_view reason, const Location& location) const;
  std::string shown(const std::string& path) const;

 private:
  template <class T>
  T onQueue(std::function<T()> work);
  template <class T>
  asio::awaitable<T> onQueueAsync(std::function<T()> work);

  ConfigFileText readNow(const std::string& path) const;
  std::vector<Diagnostic> validateNow(const std::string& path, const std::string& text) const;
  ConfigSaveResult saveNow(const std::string& path, const std::string& text, const std::string& baseHash) const;

  std::shared_ptr<const ConfigStoreFileSystem> fileSystem_;
  ConfigLoader loader_;
  log::Logger logger_{"com.ulmora.nimbar", "config"};
  asio::thread_pool queue_{1};
};

}  // namespace nimbar::config
