// The requests and outcomes of golden (project) and base image builds. Plain values that live in
// memory only: the foreground commands and the image services make the requests, the builders
// return the outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/nimbard/agents/agent_definition.h"
#include "daemon/nimbard/images/build_report.h"
#include "daemon/nimbard/images/effective_image.h"
#include "kit/image/image.h"
#include "kit/image/image_build.h"

namespace nimbar::daemon {

struct GoldenBuildRequest {
  std::string projectId;
  AgentDefinition agent;
  std::string projectPath;
  // The project's image section; none when its settings file has no `image` key.
  std::optional<EffectiveImage> image;
  std::int64_t configSchema = 1;
  std::string configHash;
  BuildTrigger trigger = BuildTrigger::manual;
  bool keepVM = false;
  std::int64_t keepVersions = 2;
  BuildVMProfile profile = BuildVMProfile::small();
};

struct GoldenBuildOutcome {
  struct UsesBase {
    Image image;  // the base version the project's VMs use; nothing was built
    bool operator==(const UsesBase&) const = default;
  };
  struct Reused {
    Image image;  // the current version with the same image key; nothing was built
    bool operator==(const Reused&) const = default;
  };
  struct Built {
    BuildReport report;  // whatever the report's outcome
    bool operator==(const Built&) const = default;
  };
  std::variant<UsesBase, Reused, Built> value;
  bool operator==(const GoldenBuildOutcome&) const = default;
};

struct BaseBuildRequest {
  static constexpr std::uint64_t defaultDiskBytes = 107'374'182'400;  // 100 GiB
  static constexpr std::string_view linuxBase = EffectiveImage::linuxBase;

  // Without a memory rule the request takes the base-build rule of its own trigger, fixed here:
  // changing the trigger later does not change it.
  explicit BaseBuildRequest(AgentDefinition agentDefinition, std::string base = std::string(linuxBase),
                            BuildTrigger why = BuildTrigger::manual, std::uint64_t disk = defaultDiskBytes,
                            bool keep = false, BuildVMProfile vmProfile = BuildVMProfile::small(),
                            std::optional<BuildMemoryRule> memoryRule = std::nullopt)
      : agent(std::move(agentDefinition)),
        baseDefinition(std::move(base)),
        trigger(why),
        diskBytes(disk),
        keepVM(keep),
        profile(std::move(vmProfile)),
        memory(memoryRule ? *memoryRule : BuildMemoryRule::forBaseBuild(why)) {}

  AgentDefinition agent;
  std::string baseDefinition;
  BuildTrigger trigger;
  std::uint64_t diskBytes;
  bool keepVM;
  BuildVMProfile profile;
  BuildMemoryRule memory;
};

struct BaseBuildOutcome {
  BuildReport report;
  bool downloadCached = false;
  std::int64_t durationMs = 0;
  std::optional<std::int64_t> diskBytes;  // only for a built report
  bool meetsDurationTarget = false;
  bool meetsDiskTarget = false;
  std::vector<std::string> deletedVersions;
  bool operator==(const BaseBuildOutcome&) const = default;
};

}  // namespace nimbar::daemon
