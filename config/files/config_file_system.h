// All file access of the settings loader and layout: one interface, so another implementation
// can stand in, and one real implementation that reads settings files without following a
// symbolic link anywhere below the settings root and only when the item is a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/validation/meaning_paths.h"
#include "platform/host/name_case.h"

namespace nimbar::config {

// What stands at a path, a final symbolic link not followed.
enum class StoreItemKind : std::uint8_t { missing, file, directory, symbolicLink, other };

struct ConfigFileRead {
  enum class Kind : std::uint8_t { contents, unreadable, missing };
  // Reads stop one byte past the settings size limit; the size on disk comes from fstat of the
  // descriptor that was read, so the size finding names the real count.
  static constexpr std::size_t readLimit = 1048577;

  Kind kind = Kind::missing;
  std::string bytes;             // contents: at most readLimit bytes
  std::int64_t sizeOnDisk = 0;   // contents: the file's size when it was read
  std::string reason;            // unreadable

  static ConfigFileRead contents(std::string b, std::int64_t size) { return {Kind::contents, std::move(b), size, {}}; }
  static ConfigFileRead unreadable(std::string why) { return {Kind::unreadable, {}, 0, std::move(why)}; }
  static ConfigFileRead missingFile() { return {}; }
  bool operator==(const ConfigFileRead& o) const {
    return kind == o.kind && bytes == o.bytes && reason == o.reason;
  }
};

// Refines the meaning checks' file system, so every loader file system can be handed to them.
class ConfigFileSystem : public MeaningFileSystem {
 public:
  // Follows links (a file outside the settings layout, named by the user).
  virtual ConfigFileRead readFile(const std::string& path) const = 0;
  // Names without "." and "..", unsorted; none on any failure.
  virtual std::optional<std::vector<std::string>> directoryEntries(const std::string& path) const = 0;
  virtual StoreItemKind linkKind(const std::string& path) const = 0;
  // A symbolic link anywhere below the settings root (or as the final component elsewhere) is
  // refused with "it is a symbolic link"; anything but a regular file with "it is not a regular file".
  virtual ConfigFileRead readFileWithoutFollowingLinks(const std::string& path) const = 0;
  virtual bool namesIgnoreCase(const std::string& path) const = 0;
  // Creates the folder and missing parents, each with `permissions` set explicitly (no umask);
  // an existing folder is no error. Throws NimbarError internal.
  virtual void createDirectory(const std::string& path, mode_t permissions) const = 0;
  // The item's own bits (a link is not followed); none when they cannot be read.
  virtual std::optional<mode_t> permissions(const std::string& path) const = 0;
  // Throws NimbarError internal.
  virtual void setPermissions(mode_t permissions, const std::string& path) const = 0;
};

// The real disk. Paths below `settingsRoot` are opened through the root's descriptor (opened
// O_DIRECTORY | O_NOFOLLOW) with kit/io's openBeneath, so no link at any level is followed and a
// folder swapped for a link between two calls cannot lead outside the root.
class LocalConfigFileSystem final : public ConfigFileSystem {
 public:
  explicit LocalConfigFileSystem(std::string settingsRoot,
                                 std::shared_ptr<const platform::NameCase> nameCase =
                                     std::make_shared<platform::LiveNameCase>());

  FileItemKind itemKind(std::string_view path) const override { return LocalMeaningFileSystem().itemKind(path); }
  ConfigFileRead readFile(const std::string& path) const override;
  std::optional<std::vector<std::string>> directoryEntries(const std::string& path) const override;
  StoreItemKind linkKind(const std::string& path) const override;
  ConfigFileRead readFileWithoutFollowingLinks(const std::string& path) const override;
  // The same read stopping after `limit` bytes (the store reads texts larger than a settings
  // file may be, to refuse them with their own message).
  ConfigFileRead readFileWithoutFollowingLinks(const std::string& path, std::size_t limit) const;
  bool namesIgnoreCase(const std::string& path) const override;
  void createDirectory(const std::string& path, mode_t permissions) const override;
  std::optional<mode_t> permissions(const std::string& path) const override;
  void setPermissions(mode_t permissions, const std::string& path) const override;

  const std::string& settingsRoot() const noexcept { return root_; }

 private:
  std::string root_;
  std::shared_ptr<const platform::NameCase> nameCase_;
};

}  // namespace nimbar::config
