// What the build driver and everyone who submits builds share: the report of one build, the
// size of a build VM and how a build VM's start waits for memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/image/image.h"
#include "kit/image/image_build.h"

namespace nimbar::daemon {

struct BuildReport {
  enum class Outcome { built, reused, failed, cancelled };
  static std::string_view rawText(Outcome outcome) noexcept;  // the case name
  static std::optional<Outcome> outcomeOf(std::string_view text) noexcept;

  std::string buildId;  // "build_" and a ULID
  Outcome outcome = Outcome::failed;
  std::optional<Image> image;            // built or reused
  std::optional<std::string> failedStep;
  std::optional<std::string> message;
  std::optional<std::string> logBlob;    // content hash of the stored build log
  bool operator==(const BuildReport&) const = default;
};

struct BuildVMProfile {
  std::string name;
  std::int64_t cpus = 0;
  std::uint64_t memoryBytes = 0;
  static const BuildVMProfile& small();  // "small", 2 processors, 4 GiB
  bool operator==(const BuildVMProfile&) const = default;
};

// How a build VM's start waits for free memory beside the active runs.
struct BuildMemoryRule {
  struct WaitUpTo {
    std::chrono::seconds limit;
    bool operator==(const WaitUpTo&) const = default;
  };
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  struct Refuse {
    bool operator==(const Refuse&) const = default;
  };
  std::variant<WaitUpTo, Wait, Refuse> rule;

  static constexpr std::chrono::seconds runStartWait{600};
  // A base build asked for by hand fails at once when memory is short; one the system starts
  // itself waits up to runStartWait.
  static BuildMemoryRule forBaseBuild(BuildTrigger trigger);
  bool operator==(const BuildMemoryRule&) const = default;
};

}  // namespace nimbar::daemon
