// One load of the settings folder as plain values: every settings file with its status, its
// findings and (when valid) its parsed document, the two small records that tell one file's
// validation about the rest of the folder, and the queries the daemon asks of a load. Nothing here
// refers back to the disk, so a snapshot stays as it was read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/files/config_root.h"
#include "config/model/config_document.h"
#include "kit/config/config_kind.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

// The passes a settings file goes through, in order; raw values 1, 2, 3.
enum class ValidationPass : std::uint8_t { yaml = 1, schema = 2, meaning = 3 };

inline constexpr ValidationPass allValidationPasses[] = {ValidationPass::yaml, ValidationPass::schema,
                                                         ValidationPass::meaning};

constexpr int rawValue(ValidationPass pass) noexcept { return static_cast<int>(pass); }
// Only 1, 2 and 3 name a pass.
std::optional<ValidationPass> validationPass(std::int64_t raw) noexcept;

struct FileValidation {
  std::optional<ValidationPass> failedPass;  // absent when every pass accepted the file
  std::vector<Diagnostic> diagnostics;       // the refusing pass's findings, in file order
  std::optional<ConfigDocument> document;    // only when every pass accepted the file

  bool isValid() const noexcept { return !failedPass.has_value(); }
  bool operator==(const FileValidation&) const = default;
};

struct LoadedFile {
  struct Status {
    enum class Case : std::uint8_t { invalid, missing, valid };
    Case kind = Case::missing;
    ValidationPass pass = ValidationPass::yaml;  // invalid only

    static Status invalid(ValidationPass p) { return {Case::invalid, p}; }
    static Status missing() { return {Case::missing, ValidationPass::yaml}; }
    static Status valid() { return {Case::valid, ValidationPass::yaml}; }
    bool operator==(const Status& o) const { return kind == o.kind && (kind != Case::invalid || pass == o.pass); }
  };

  std::string path;
  ConfigKind kind = ConfigKind::global;
  std::optional<std::string> projectID;  // project files only: the folder name
  Status status;
  std::vector<Diagnostic> diagnostics;
  std::optional<ConfigDocument> document;
  std::optional<std::string> recordedProjectPath;  // normalised `project.path` of a parsed project file

  bool isValid() const noexcept { return status.kind == Status::Case::valid; }
  bool isInvalid() const noexcept { return status.kind == Status::Case::invalid; }
  bool operator==(const LoadedFile&) const = default;
};

struct RecordedProject {
  std::string filePath;     // another project file
  std::string projectPath;  // the normalised folder it records
  bool operator==(const RecordedProject&) const = default;
};

struct RootNeighbours {
  std::vector<RecordedProject> projects;
  std::optional<std::string> storageRoot;  // `storage.root` of the Global file, as written

  std::vector<std::string> projectPaths() const;
  bool operator==(const RootNeighbours&) const = default;
};

struct ConfigSnapshot {
  using Clock = std::chrono::system_clock;

  ConfigRoot root;
  std::string homeDirectory;
  LoadedFile global;                         // always present, possibly missing
  std::vector<LoadedFile> projects;          // ascending folder names
  std::vector<LoadedFile> deferredKindFiles; // agents folder first, then bases, each by name
  Clock::time_point loadedAt;

  // The Global file, the project files, then the deferred-kind files.
  std::vector<LoadedFile> files() const;
  // `storage.root` of a valid Global file when it is a string, as written.
  std::optional<std::string> storageRoot() const;
  // Every project file that records a folder, except the one at `filePath`.
  RootNeighbours neighbours(std::string_view filePath) const;
  std::vector<Diagnostic> diagnostics() const;
  // No file is invalid (a missing Global file is no fault).
  bool isValid() const;
  const LoadedFile* project(std::string_view id) const;
  std::string renderedDiagnostics() const;

  bool operator==(const ConfigSnapshot&) const = default;
};

}  // namespace nimbar::config
