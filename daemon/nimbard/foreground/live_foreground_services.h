// The daemon's long-lived core, built once per process from a set-up: the database and the guest
// binary now; the VM manager, build network, record sink, build driver and image builders join
// as they are built. Until the image builders exist, both builds answer that this build of the
// daemon cannot build images (after starting their log tail, as a real build does), and recovery
// works directly on the stores.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/nimbard/cli/daemon_output.h"
#include "daemon/nimbard/datafolder/daemon_log.h"
#include "daemon/nimbard/foreground/build_log_tail.h"
#include "daemon/nimbard/foreground/foreground_setup.h"
#include "daemon/nimbard/images/guest_binary.h"
#include "storage/folder/data_folder.h"

namespace nimbar::storage {
class NimbarDatabase;
struct ImageLine;
}

namespace nimbar::daemon {

class LiveForegroundServices : public ForegroundServices {
 public:
  // The service factory: opens the database (migrating it) and reads the guest binary. Throws
  // NimbarError; a guest binary that cannot be read closes the database first.
  static asio::awaitable<std::shared_ptr<ForegroundServices>> make(const ForegroundSetup& setup);
  static std::shared_ptr<LiveForegroundServices> assemble(const ForegroundSetup& setup);

  LiveForegroundServices(storage::DataFolder folder, std::unique_ptr<storage::NimbarDatabase> database,
                         GuestBinary guest, DaemonOutput output, std::shared_ptr<DaemonLog> log);
  ~LiveForegroundServices() override;

  asio::awaitable<std::vector<std::string>> recoverVMs() override;
  asio::awaitable<std::vector<std::string>> recoverBuilds() override;
  asio::awaitable<std::vector<std::string>> sweepStaging() override;
  asio::awaitable<GoldenBuildOutcome> buildGolden(GoldenBuildRequest request) override;
  asio::awaitable<BaseBuildOutcome> buildBase(BaseBuildRequest request) override;
  asio::awaitable<void> close() override;

  storage::NimbarDatabase& database() noexcept { return *database_; }
  const GuestBinary& guest() const noexcept { return guest_; }

 private:
  // The ids of the builds of one image line, read from the database: what the log tail follows.
  BuildLogTail::BuildLister buildsOf(storage::ImageLine line);
  asio::awaitable<std::vector<std::string>> buildIdsOf(storage::ImageLine line);

  storage::DataFolder folder_;
  std::unique_ptr<storage::NimbarDatabase> database_;
  GuestBinary guest_;
  DaemonOutput output_;
  std::shared_ptr<DaemonLog> log_;
};

}  // namespace nimbar::daemon
