// The settings loader: reads the whole settings folder into one ConfigSnapshot (never through a
// symbolic link), validates each file in three passes (YAML, schema, meaning) with what it needs
// to know of the others, and renders findings for people. A load never fails and caches nothing;
// every problem becomes a file's status and findings. The loader is a plain value: copies share
// only the file system, which keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/files/config_file_system.h"
#include "config/files/config_root.h"
#include "config/files/config_snapshot.h"
#include "config/validation/meaning_file.h"

namespace nimbar::config {

class ConfigLoader {
 public:
  using Clock = std::function<ConfigSnapshot::Clock::time_point()>;

  // What reading one file gave.
  class Parsed {
   public:
    static Parsed failed(std::vector<Diagnostic> d) { return Parsed(std::move(d)); }
    static Parsed parsed(ConfigDocument d) { return Parsed(std::move(d)); }
    static Parsed missing() { return Parsed(std::monostate{}); }

    bool isMissing() const noexcept { return std::holds_alternative<std::monostate>(v_); }
    const ConfigDocument* document() const noexcept { return std::get_if<ConfigDocument>(&v_); }
    std::vector<Diagnostic> diagnostics() const;
    bool operator==(const Parsed&) const = default;

   private:
    explicit Parsed(std::variant<std::monostate, std::vector<Diagnostic>, ConfigDocument> v) : v_(std::move(v)) {}
    std::variant<std::monostate, std::vector<Diagnostic>, ConfigDocument> v_;
  };

  // Without a root, ".nimbar-preview" in the home folder.
  ConfigLoader(std::string homeDirectory, std::optional<ConfigRoot> root,
               std::shared_ptr<const ConfigFileSystem> fileSystem, std::uint64_t physicalMemory, Clock clock,
               std::vector<BaseDefinition> baseDefinitions = firstVersionBases());

  // The current user: home folder, the local file system, the memory the host reports, the wall clock.
  static ConfigLoader forThisMac(std::optional<ConfigRoot> root = std::nullopt);

  // The base images this version knows: "ubuntu-24.04" for "linux", no users.
  static const std::vector<BaseDefinition>& firstVersionBases();

  const ConfigRoot& root() const noexcept { return root_; }
  const std::string& homeDirectory() const noexcept { return homeDirectory_; }
  const std::shared_ptr<const ConfigFileSystem>& fileSystem() const noexcept { return fileSystem_; }
  std::uint64_t physicalMemory() const noexcept { return physicalMemory_; }
  const Clock& clock() const noexcept { return clock_; }
  const std::vector<BaseDefinition>& baseDefinitions() const noexcept { return baseDefinitions_; }

  // Reading the folder.
  ConfigSnapshot load() const;
  Parsed readConfig(const std::string& path) const;
  Parsed parse(const ConfigFileRead& read, const std::string& filePath) const;
  std::optional<std::string> recordedPath(const Parsed& parsed) const;
  LoadedFile finish(const Parsed& parsed, const std::string& path, ConfigKind kind,
                    const std::optional<std::string>& projectID, const RootNeighbours& neighbours) const;
  std::vector<LoadedFile> loadDeferredKindFiles() const;
  LoadedFile deferredKindFile(const Parsed& parsed, const std::string& path, ConfigKind kind) const;
  // One file read from disk and validated on its own.
  FileValidation loadFile(const std::string& path, std::optional<ConfigKind> expectedKind,
                          const RootNeighbours& neighbours = {}) const;

  // Validation of one file.
  FileValidation validate(std::string_view bytes, const std::string& filePath, std::optional<ConfigKind> expectedKind,
                          const RootNeighbours& neighbours = {}) const;
  FileValidation validate(const ConfigDocument& document, std::optional<ConfigKind> expectedKind,
                          const RootNeighbours& neighbours = {}) const;
  static std::vector<Diagnostic> schemaPass(const ConfigDocument& document, std::optional<ConfigKind> expectedKind);
  std::vector<Diagnostic> projectFileFindings(const ConfigDocument& document, const RootNeighbours& neighbours) const;
  Diagnostic linkDiagnostic(const ConfigRoot::PathProblem& problem, const std::string& filePath) const;

  // Sorted by line, column, the NFC form of the key path, then the given order.
  static std::vector<Diagnostic> inFileOrder(std::vector<Diagnostic> diagnostics);
  // Each finding rendered with the home folder as "~", joined by line feeds; "" for none.
  static std::string render(const std::vector<Diagnostic>& diagnostics, std::string_view homeDirectory);

 private:
  // The same with the home folder's name-case probe made at most once for a whole load.
  LoadedFile finishWith(const Parsed& parsed, const std::string& path, ConfigKind kind,
                        const std::optional<std::string>& projectID, const RootNeighbours& neighbours,
                        std::optional<bool>& homeIgnoresCase) const;
  FileValidation validateWith(const ConfigDocument& document, std::optional<ConfigKind> expectedKind,
                              const RootNeighbours& neighbours, std::optional<bool>& homeIgnoresCase) const;
  Parsed parseBytes(std::string_view bytes, std::optional<std::int64_t> sizeOnDisk, const std::string& filePath) const;

  ConfigRoot root_;
  std::string homeDirectory_;
  std::shared_ptr<const ConfigFileSystem> fileSystem_;
  std::uint64_t physicalMemory_;
  Clock clock_;
  std::vector<BaseDefinition> baseDefinitions_;
};

}  // namespace nimbar::config
