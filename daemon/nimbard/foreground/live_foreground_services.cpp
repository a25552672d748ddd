#include "daemon/nimbard/foreground/live_foreground_services.h"

#include <system_error>

#include "daemon/nimbard/cli/daemon_exit.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/run/epoch_time.h"
#include "storage/db/connection.h"
#include "storage/schema/migrations.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {
namespace {

constexpr std::string_view kInterruptedReason = "interrupted: nimbard stopped";

[[noreturn]] void buildsUnavailable() {
  throw NimbarError(NimbarError::Code::invalidState, "Image builds through the Nimbar daemon are not available in this build.");
}

}  // namespace

LiveForegroundServices::LiveForegroundServices(storage::DataFolder folder,
                                               std::unique_ptr<storage::NimbarDatabase> database, GuestBinary guest,
                                               DaemonOutput output, std::shared_ptr<DaemonLog> log)
    : folder_(std::move(folder)),
      database_(std::move(database)),
      guest_(std::move(guest)),
      output_(std::move(output)),
      log_(std::move(log)) {}

LiveForegroundServices::~LiveForegroundServices() = default;

std::shared_ptr<LiveForegroundServices> LiveForegroundServices::assemble(const ForegroundSetup& setup) {
  std::unique_ptr<storage::NimbarDatabase> database;
  try {
    database = std::make_unique<storage::NimbarDatabase>(setup.folder, storage::Migrations::all());
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, std::string("The database could not be opened: ") + e.what());
  }
  std::optional<GuestBinary> guest;
  try {
    guest = GuestBinary::read(setup.resources.guestBinary, DaemonVersion::app);
  } catch (const NimbarError& e) {
    try {
      database->close();
    } catch (...) {
      // The read failure is what the user needs to see; a failed close changes nothing of it.
    }
    throw NimbarError(e.code(),
                      "The guest binary " + setup.resources.guestBinary.string() + " could not be read: " + e.message());
  }
  return std::make_shared<LiveForegroundServices>(setup.folder, std::move(database), std::move(*guest), setup.output,
                                                  setup.log);
}

asio::awaitable<std::shared_ptr<ForegroundServices>> LiveForegroundServices::make(const ForegroundSetup& setup) {
  co_return assemble(setup);
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::recoverVMs() {
  // Until the VM manager recovers its own VMs: every VM a stopped daemon left recorded as not
  // stopped is marked stopped and its folder removed.
  const EpochMicroseconds now = nowEpochMicroseconds();
  std::vector<std::string> ids = co_await database_->write([now](storage::Connection& c) {
    std::vector<std::string> left;
    c.query("SELECT id FROM vms WHERE state <> 'stopped' ORDER BY createdAt, id").each([&](const storage::Row& row) {
      left.push_back(row.text("id"));
    });
    for (const auto& id : left)
      c.execute("UPDATE vms SET state = 'stopped', stoppedAt = COALESCE(stoppedAt, ?) WHERE id = ?", now, id);
    return left;
  });
  for (const auto& id : ids) {
    const VMID vm(id);
    if (!vm.number()) continue;  // no folder can belong to an id without a VM number
    std::error_code ec;
    std::filesystem::remove_all(folder_.vmFolder(vm), ec);
    if (ec) log_->write("The folder of VM " + id + " could not be deleted: " + ec.message());
  }
  co_return ids;
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::recoverBuilds() {
  // Until the build driver recovers its own builds: builds a stopped daemon left queued or
  // running can never finish, so they end as failed with the interrupted reason.
  const EpochMicroseconds now = nowEpochMicroseconds();
  co_return co_await database_->write([now](storage::Connection& c) {
    std::vector<std::string> cut;
    c.query("SELECT id FROM image_builds WHERE state IN ('running', 'queued') ORDER BY startedAt, id")
        .each([&](const storage::Row& row) { cut.push_back(row.text("id")); });
    for (const auto& id : cut)
      c.execute("UPDATE image_builds SET state = 'failed', endedAt = ?, failedStep = ?, imageId = NULL WHERE id = ?", now,
                kInterruptedReason, id);
    return cut;
  });
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::sweepStaging() {
  // No image builder has run yet, so no staging folder can be left behind.
  co_return std::vector<std::string>{};
}

asio::awaitable<GoldenBuildOutcome> LiveForegroundServices::buildGolden(GoldenBuildRequest) {
  buildsUnavailable();
  co_return GoldenBuildOutcome{};
}

asio::awaitable<BaseBuildOutcome> LiveForegroundServices::buildBase(BaseBuildRequest) {
  buildsUnavailable();
  co_return BaseBuildOutcome{};
}

asio::awaitable<void> LiveForegroundServices::close() {
  try {
    database_->close();
  } catch (const std::exception& e) {
    log_->write(std::string("The database did not close cleanly: ") + e.what());
  }
  co_return;
}

}  // namespace nimbar::daemon
