// The store's file access: the loader's ConfigFileSystem plus the steps of an atomic save (make
// one folder, set bits without following a link, create a file exclusively, write, flush, rename,
// remove). The real one works relative to folder descriptors opened beneath the settings root with
// no link followed at any level, so a folder swapped for a link between two steps makes the next
// step fail instead of reaching outside the root.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/files/config_file_system.h"

namespace nimbar::config {

// The five steps of an atomic save, in order.
enum class AtomicSaveStep : std::uint8_t { createTemporary, write, synchronizeFile, rename, synchronizeFolder };

inline constexpr std::array<AtomicSaveStep, 5> allAtomicSaveSteps{
    AtomicSaveStep::createTemporary, AtomicSaveStep::write, AtomicSaveStep::synchronizeFile, AtomicSaveStep::rename,
    AtomicSaveStep::synchronizeFolder};

std::string_view rawText(AtomicSaveStep step) noexcept;
// Exactly one of the five texts, letter case counting.
std::optional<AtomicSaveStep> atomicSaveStep(std::string_view text) noexcept;

// Every operation throws NimbarError internal: "Could not {action} {path}: {reason}.".
// Permission bits above 0xFFFF are a caller's error that stops the process.
class ConfigStoreFileSystem : public ConfigFileSystem {
 public:
  // One folder; its parent must exist, and anything already there is a failure.
  virtual void makeDirectory(const std::string& path, mode_t permissions) const = 0;
  virtual void setPermissionsWithoutFollowingLinks(mode_t permissions, const std::string& path) const = 0;
  virtual void createExclusiveFile(const std::string& path, mode_t permissions) const = 0;
  // The file must exist; it is truncated first.
  virtual void write(std::string_view bytes, const std::string& path) const = 0;
  virtual void synchronizeFile(const std::string& path) const = 0;
  virtual void rename(const std::string& from, const std::string& to) const = 0;
  virtual void synchronizeDirectory(const std::string& path) const = 0;
  // Nothing there is no failure; a link is removed itself.
  virtual void removeFile(const std::string& path) const = 0;
  // The link-refusing read of a settings file, stopping after `limit` bytes.
  virtual ConfigFileRead readStoredFile(const std::string& path, std::size_t limit) const = 0;
};

class LocalConfigStoreFileSystem final : public ConfigStoreFileSystem {
 public:
  explicit LocalConfigStoreFileSystem(std::string settingsRoot,
                                      std::shared_ptr<const platform::NameCase> nameCase =
                                          std::make_shared<platform::LiveNameCase>());

  const LocalConfigFileSystem& base() const noexcept { return base_; }

  FileItemKind itemKind(std::string_view path) const override { return base_.itemKind(path); }
  ConfigFileRead readFile(const std::string& path) const override { return base_.readFile(path); }
  std::optional<std::vector<std::string>> directoryEntries(const std::string& path) const override {
    return base_.directoryEntries(path);
  }
  StoreItemKind linkKind(const std::string& path) const override { return base_.linkKind(path); }
  ConfigFileRead readFileWithoutFollowingLinks(const std::string& path) const override {
    return base_.readFileWithoutFollowingLinks(path);
  }
  bool namesIgnoreCase(const std::string& path) const override { return base_.namesIgnoreCase(path); }
  void createDirectory(const std::string& path, mode_t permissions) const override {
    base_.createDirectory(path, permissions);
  }
  std::optional<mode_t> permissions(const std::string& path) const override { return base_.permissions(path); }
  void setPermissions(mode_t permissions, const std::string& path) const override {
    base_.setPermissions(permissions, path);
  }

  void makeDirectory(const std::string& path, mode_t permissions) const override;
  void setPermissionsWithoutFollowingLinks(mode_t permissions, const std::string& path) const override;
  void createExclusiveFile(const std::string& path, mode_t permissions) const override;
  void write(std::string_view bytes, const std::string& path) const override;
  void synchronizeFile(const std::string& path) const override;
  void rename(const std::string& from, const std::string& to) const override;
  void synchronizeDirectory(const std::string& path) const override;
  void removeFile(const std::string& path) const override;
  ConfigFileRead readStoredFile(const std::string& path, std::size_t limit) const override {
    return base_.readFileWithoutFollowingLinks(path, limit);
  }

 private:
  LocalConfigFileSystem base_;
  std::string root_;
};

}  // namespace nimbar::config
