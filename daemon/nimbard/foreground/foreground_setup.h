// What one daemon command hands to the service factory once its settings are resolved, its data
// folder is open and locked and its log has started, and the interface of the daemon's live core
// that the foreground builds use.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/nimbard/cli/daemon_output.h"
#include "daemon/nimbard/datafolder/daemon_log.h"
#include "daemon/nimbard/images/base_image_resources.h"
#include "daemon/nimbard/images/build_requests.h"
#include "kit/config/config_global.h"
#include "kit/config/config_image.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

// The resolved configuration of a command, as far as the foreground steps read it: the folded
// Global settings and, for a project folder, what its project settings file records. The
// settings loader's resolved run configuration takes its place when it lands.
struct ResolvedConfiguration {
  struct ProjectFile {
    std::optional<std::string> projectID;
    std::optional<std::string> recordedProjectPath;  // project.path in the file
    bool parsed = false;                            // false: the file did not parse, no keys are seen
    bool hasImageKey = false;                       // an `image` key at the top, whatever its value
    std::optional<std::int64_t> schema;             // `schema` at the top when it is an integer
    bool operator==(const ProjectFile&) const = default;
  };
  ConfigGlobal settings;
  ConfigImage image;  // the folded `image` section; every field absent when none is set
  std::string configHash;
  std::optional<ProjectFile> project;
  bool operator==(const ResolvedConfiguration&) const = default;
};

struct ForegroundSetup {
  storage::DataFolder folder;
  BaseImageResources resources;
  ResolvedConfiguration config;
  DaemonOutput output;
  std::shared_ptr<DaemonLog> log;  // one log per process, shared
};

// The daemon's long-lived core as the foreground builds use it, in the order they call it.
class ForegroundServices {
 public:
  virtual ~ForegroundServices() = default;
  virtual asio::awaitable<std::vector<std::string>> recoverVMs() = 0;     // VM ids; throws NimbarError
  virtual asio::awaitable<std::vector<std::string>> recoverBuilds() = 0;  // build ids; throws NimbarError
  virtual asio::awaitable<std::vector<std::string>> sweepStaging() = 0;   // folders deleted; never throws
  virtual asio::awaitable<GoldenBuildOutcome> buildGolden(GoldenBuildRequest request) = 0;  // throws NimbarError
  virtual asio::awaitable<BaseBuildOutcome> buildBase(BaseBuildRequest request) = 0;        // throws NimbarError
  virtual asio::awaitable<void> close() = 0;                                                // never throws
};

// The service factory: assembles the live core from a set-up; throws NimbarError.
using ServiceFactory = std::function<asio::awaitable<std::shared_ptr<ForegroundServices>>(const ForegroundSetup&)>;

}  // namespace nimbar::daemon
