#include "daemon/nimbard/foreground/live_foreground_services.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "daemon/nimbard/cli/daemon_exit.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/run/epoch_time.h"
#include "daemon/nimbard/vm/disk_ops.h"
#include "kit/foundation/identifiers.h"
#include "storage/blobs/blob_refs.h"
#include "storage/blobs/blob_store.h"
#include "daemon/nimbard/foreground/following.h"
#include "storage/db/connection.h"
#include "storage/stores/image_lines.h"
#include "storage/stores/vm_queries.h"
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
  // stopped is marked stopped and its folder deleted.
  const EpochMicroseconds now = nowEpochMicroseconds();
  std::vector<std::string> ids = co_await database_->write([now](storage::Connection& c) {
    std::vector<std::string> left;
    for (const VM& vm : storage::vmsLeftRunning(c)) {
      storage::updateVM(c, vm.id, VMState::stopped, std::nullopt, vm.stoppedAt ? std::nullopt : std::optional(now),
                        std::nullopt);
      left.push_back(vm.id.rawValue());
    }
    return left;
  });
  for (const auto& id : ids) {
    const VMID vm(id);
    if (!vm.number()) continue;  // no folder can belong to an id without a VM number
    try {
      DiskOps::deleteFolder(folder_.vmFolder(vm));
    } catch (const std::exception& e) {
      log_->write("The folder of VM " + id + " could not be deleted: " + e.what());
    }
  }
  co_return ids;
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::recoverBuilds() {
  // Until the build driver recovers its own builds: builds a stopped daemon left queued or
  // running can never finish. Each ends as failed with the interrupted reason; its log (the
  // stored one, else its build.log) is stored again with the reason appended, and its folder
  // is deleted.
  struct Cut {
    std::string id;
    std::optional<std::string> logBlob;
  };
  std::vector<Cut> cut = co_await database_->read([](storage::Connection& c) {
    std::vector<Cut> rows;
    for (BuildState state : {BuildState::running, BuildState::queued})
      for (const ImageBuild& build : storage::imageBuilds(c, state)) rows.push_back(Cut{build.id, build.logBlob});
    return rows;
  });
  const storage::BlobStore blobs(folder_);
  std::vector<std::string> ended;
  for (const auto& build : cut) {
    const EpochMicroseconds now = nowEpochMicroseconds();
    const auto id = BuildID::fromRawValue(build.id);
    std::string log;
    bool found = false;
    if (build.logBlob) {
      try {
        log = blobs.get(*build.logBlob);
        found = true;
      } catch (const std::exception&) {
        found = false;  // a damaged stored log falls through to the file
      }
    }
    if (!found && id) {
      std::ifstream file(folder_.buildFolder(*id) / "build.log", std::ios::binary);
      if (file) log.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (!log.empty() && log.back() != '\n') log.push_back('\n');
    log += ConsoleLine::timestamp(now) + " " + std::string(kInterruptedReason) + "\n";
    storage::PreparedBlob prepared = blobs.prepare(log);
    if (id) DiskOps::deleteFolder(folder_.buildFolder(*id));
    co_await database_->write([&](storage::Connection& c) {
      blobs.commit(prepared);
      c.execute("UPDATE image_builds SET state = 'failed', endedAt = ?, failedStep = ?, logBlob = ?, imageId = NULL "
                "WHERE id = ?",
                now, kInterruptedReason, prepared.hash(), build.id);
      return 0;
    });
    if (build.logBlob && *build.logBlob != prepared.hash()) {
      try {
        co_await storage::BlobRefs(*database_, blobs).deleteIfUnreferenced(*build.logBlob);
      } catch (const std::exception& e) {
        log_->write("The old log of build " + build.id + " could not be deleted: " + e.what());
      }
    }
    ended.push_back(build.id);
  }
  co_return ended;
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::sweepStaging() {
  // No image builder has run yet, so no staging folder can be left behind.
  co_return std::vector<std::string>{};
}

asio::awaitable<std::vector<std::string>> LiveForegroundServices::buildIdsOf(storage::ImageLine line) {
  // The line stays in this frame and the body only points at it: g++ 12 mis-copies a temporary
  // lambda holding strings when it is made inside a co_await expression.
  const auto body = [&line](storage::Connection& c) {
    std::vector<std::string> ids;
    for (const ImageBuild& build : storage::imageBuilds(c, line)) ids.push_back(build.id);
    return ids;
  };
  std::vector<std::string> ids = co_await database_->read(body);
  co_return ids;
}

BuildLogTail::BuildLister LiveForegroundServices::buildsOf(storage::ImageLine line) {
  // A plain lambda that makes the coroutine: the line is copied into the coroutine's own frame,
  // never read through the captures of a coroutine lambda.
  return [this, line] { return buildIdsOf(line); };
}

// Every argument of `following` is a named local moved in: g++ 12 destroys some temporaries made
// inside a co_await expression twice.
asio::awaitable<GoldenBuildOutcome> LiveForegroundServices::buildGolden(GoldenBuildRequest request) {
  BuildLogTail::BuildLister builds =
      buildsOf(storage::ImageLine::project(request.projectId, request.agent.id, GuestOS::linux));
  BuildLogTail::BlobReader blobs = [store = storage::BlobStore(folder_)](const std::string& hash) {
    return store.get(hash);
  };
  std::function<asio::awaitable<GoldenBuildOutcome>()> work = []() -> asio::awaitable<GoldenBuildOutcome> {
    buildsUnavailable();  // the golden image builder takes this place
    co_return GoldenBuildOutcome{};
  };
  std::function<std::optional<BuildReport>(const GoldenBuildOutcome&)> reportOf =
      [](const GoldenBuildOutcome& outcome) -> std::optional<BuildReport> {
    if (const auto* built = std::get_if<GoldenBuildOutcome::Built>(&outcome.value)) return built->report;
    return std::nullopt;
  };
  GoldenBuildOutcome outcome = co_await following<GoldenBuildOutcome>(std::move(builds), std::move(blobs), folder_,
                                                                      output_, std::move(work), std::move(reportOf));
  co_return outcome;
}

asio::awaitable<BaseBuildOutcome> LiveForegroundServices::buildBase(BaseBuildRequest request) {
  BuildLogTail::BuildLister builds =
      buildsOf(storage::ImageLine::base(request.baseDefinition, request.agent.id, GuestOS::linux));
  BuildLogTail::BlobReader blobs = [store = storage::BlobStore(folder_)](const std::string& hash) {
    return store.get(hash);
  };
  std::function<asio::awaitable<BaseBuildOutcome>()> work = []() -> asio::awaitable<BaseBuildOutcome> {
    buildsUnavailable();  // the base image builder takes this place
    co_return BaseBuildOutcome{};
  };
  std::function<std::optional<BuildReport>(const BaseBuildOutcome&)> reportOf =
      [](const BaseBuildOutcome& outcome) -> std::optional<BuildReport> { return outcome.report; };
  BaseBuildOutcome outcome = co_await following<BaseBuildOutcome>(std::move(builds), std::move(blobs), folder_, output_,
                                                                  std::move(work), std::move(reportOf));
  co_return outcome;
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
