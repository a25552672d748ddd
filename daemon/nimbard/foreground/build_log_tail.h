// Follows the log of the build a foreground command started, on the terminal: it finds the
// newest build of the image line that did not exist when it started, prints the complete lines
// added to that build's "build.log" since its last look, and at the end prints what remains from
// the stored copy of the log.
//
// One tail serves one command. `poll` and `finish` never overlap: `following` runs the polls on
// one loop and ends that loop before it calls `finish`.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/nimbard/cli/daemon_output.h"
#include "daemon/nimbard/images/build_report.h"
#include "storage/folder/data_folder.h"

namespace nimbar::daemon {

class BuildLogTail {
 public:
  static constexpr std::string_view logFileName = "build.log";
  static constexpr std::chrono::milliseconds pollInterval{200};

  // The ids of every build of the followed image line, in any state; throws on a failed read.
  using BuildLister = std::function<asio::awaitable<std::vector<std::string>>()>;
  // The bytes of a stored blob; throws when it is missing or damaged.
  using BlobReader = std::function<std::string(const std::string& hash)>;

  // Notes the builds that exist now, which are never followed by `poll`. Throws NimbarError
  // (internal) "nimbard could not read the builds: <reason>".
  static asio::awaitable<std::shared_ptr<BuildLogTail>> start(BuildLister list, BlobReader blobs,
                                                              storage::DataFolder folder, DaemonOutput output);

  // Prints the complete lines added to the newest new build's log; every fault is passed over.
  asio::awaitable<void> poll();
  // Prints the rest of the report's stored log, or a note that it was not stored.
  void finish(const BuildReport& report);

  BuildLogTail(BuildLister list, BlobReader blobs, storage::DataFolder folder, DaemonOutput output,
               std::set<std::string> known)
      : list_(std::move(list)),
        blobs_(std::move(blobs)),
        folder_(std::move(folder)),
        output_(std::move(output)),
        known_(std::move(known)) {}

 private:
  BuildLister list_;
  BlobReader blobs_;
  storage::DataFolder folder_;
  DaemonOutput output_;
  const std::set<std::string> known_;
  std::optional<std::string> following_;
  std::int64_t offset_ = 0;
};

}  // namespace nimbar::daemon
