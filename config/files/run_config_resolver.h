// The effective configuration of a run: finds the project of a folder in a snapshot, refuses when
// the Global file, the project's file or the folder-to-project mapping cannot be trusted, lays out
// the levels (defaults, Global, Project, run overrides) and has the builder fold them, with a
// whole-tree check of the folded result.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/files/config_loader.h"
#include "config/files/config_snapshot.h"
#include "config/model/effective_config_builder.h"

namespace nimbar::config {

class RunConfigResolver {
 public:
  struct Resolved {
    EffectiveConfigBuilder::Output output;
    std::optional<LoadedFile> project;  // none when no folder was given

    const EffectiveConfig& config() const noexcept { return output.config; }
    bool operator==(const Resolved&) const = default;
  };

  explicit RunConfigResolver(const ConfigLoader& loader) : physicalMemory_(loader.physicalMemory()) {}
  explicit RunConfigResolver(std::uint64_t physicalMemory) : physicalMemory_(physicalMemory) {}

  std::uint64_t physicalMemory() const noexcept { return physicalMemory_; }

  // Throws NimbarError: the refusals (configInvalid or notFound) or whatever the builder throws.
  Resolved resolve(const ConfigSnapshot& snapshot, const std::optional<std::string>& projectFolder,
                   const std::optional<ConfigNode>& runOverrides = std::nullopt,
                   const std::set<std::string>& agentRuleIDs = {}) const;

  std::vector<LevelInput> levels(const LoadedFile* global, const LoadedFile* project,
                                 const std::optional<ConfigNode>& runOverrides) const;

  // One builder for the process, with `validateWhole` as its check.
  static const EffectiveConfigBuilder& builder();
  // The top-level keys a folded tree may hold.
  static const std::vector<std::string>& wholeSections();
  // The whole-tree check, in stages; the first stage that finds anything (warnings too) answers.
  static std::vector<Diagnostic> validateWhole(const ConfigNode& tree);
  static ConfigNode gateRoot(ConfigKind kind, const ConfigNode::Mapping& entries, const SourceMark& mark);
  // "1 error." or "{n} errors." (warnings left out).
  static std::string count(const std::vector<Diagnostic>& diagnostics);

 private:
  std::uint64_t physicalMemory_;
};

}  // namespace nimbar::config
