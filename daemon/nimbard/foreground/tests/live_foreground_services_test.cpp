#include "daemon/nimbard/foreground/live_foreground_services.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "kit/foundation/testing.h"
#include "storage/blobs/blob_store.h"
#include "storage/db/connection.h"
#include "storage/folder/testing.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {
namespace {

// A definition with an id and a name only; the rest stays empty.
AgentDefinition agentNamed(std::string id, std::string name) {
  AgentDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}


using storage::testing::TempFolder;

template <class T>
T await(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

class LiveServices : public ::testing::Test {
 protected:
  ForegroundSetup setup(const std::filesystem::path& guest) {
    auto folder = storage::DataFolder::open(temp_.path(), (temp_ / "data").string(), std::nullopt);
    BaseImageResources resources(temp_ / "nimbar");
    resources.guestBinary = guest;
    return ForegroundSetup{folder, resources, ResolvedConfiguration{}, DaemonOutput({}, {}),
                           std::make_shared<DaemonLog>(folder.logs())};
  }
  TempFolder temp_;
};

TEST_F(LiveServices, RecoversWhatAStoppedDaemonLeftAndCloses) {
  std::ofstream(temp_ / "guest") << "abc";
  const auto made = setup(temp_ / "guest");
  auto services = LiveForegroundServices::assemble(made);
  EXPECT_EQ(services->guest().version(), "0.0.0+ba7816bf8f01");

  await(services->database().write([](storage::Connection& c) {
    c.executeScript(
        "INSERT INTO vms (id, kind, guest, profile, state, createdAt) VALUES "
        "('vm-002', 'build', 'linux', '{}', 'running', 2), ('vm-001', 'build', 'linux', '{}', 'booting', 1), "
        "('vm-003', 'build', 'linux', '{}', 'stopped', 3);"
        "INSERT INTO image_builds (id, kind, trigger, state, startedAt) VALUES "
        "('build_B', 'base', 'manual', 'running', 2), ('build_01AAAAAAAAAAAAAAAAAAAAAAAA', 'base', 'manual', 'queued', NULL), "
        "('build_C', 'base', 'manual', 'succeeded', 1);");
    return 0;
  }));
  std::filesystem::create_directories(made.folder.vmFolder(VMID("vm-002")) / "share");
  const auto buildFolder = made.folder.buildFolder(*BuildID::fromRawValue("build_01AAAAAAAAAAAAAAAAAAAAAAAA"));
  std::filesystem::create_directories(buildFolder);
  std::ofstream(buildFolder / "build.log") << "step one";
  std::filesystem::create_directories(made.folder.vmFolder(VMID("vm-003")));

  EXPECT_EQ(await(services->recoverVMs()), (std::vector<std::string>{"vm-001", "vm-002"}));
  EXPECT_FALSE(std::filesystem::exists(made.folder.vmFolder(VMID("vm-002"))));
  EXPECT_TRUE(std::filesystem::exists(made.folder.vmFolder(VMID("vm-003"))));
  // Running builds first, then queued ones.
  EXPECT_EQ(await(services->recoverBuilds()), (std::vector<std::string>{"build_B", "build_01AAAAAAAAAAAAAAAAAAAAAAAA"}));
  EXPECT_FALSE(std::filesystem::exists(buildFolder));
  const auto blob = await(services->database().read([](storage::Connection& c) {
    return *c.query("SELECT logBlob FROM image_builds WHERE id = 'build_01AAAAAAAAAAAAAAAAAAAAAAAA'").text();
  }));
  const std::string stored = storage::BlobStore(made.folder).get(blob);
  EXPECT_TRUE(stored.starts_with("step one\n")) << stored;
  EXPECT_TRUE(stored.ends_with(" interrupted: nimbard stopped\n")) << stored;
  const auto states = await(services->database().read([](storage::Connection& c) {
    std::vector<std::string> out;
    c.query("SELECT id || ' ' || state || ' ' || COALESCE(failedStep, '-') AS s FROM image_builds ORDER BY id")
        .each([&](const storage::Row& row) { out.push_back(row.text("s")); });
    c.query("SELECT id || ' ' || state AS s FROM vms ORDER BY id").each([&](const storage::Row& row) {
      out.push_back(row.text("s"));
    });
    return out;
  }));
  EXPECT_EQ(states, (std::vector<std::string>{"build_01AAAAAAAAAAAAAAAAAAAAAAAA failed interrupted: nimbard stopped",
                                              "build_B failed interrupted: nimbard stopped", "build_C succeeded -",
                                              "vm-001 stopped", "vm-002 stopped", "vm-003 stopped"}));
  EXPECT_EQ(await(services->recoverVMs()), std::vector<std::string>{});
  EXPECT_EQ(await(services->sweepStaging()), std::vector<std::string>{});

  auto e = testing::errorOf([&] { await(services->buildBase(BaseBuildRequest(agentNamed("codex", "")))); });
  EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
  EXPECT_EQ(e.message(), "Image builds through the Nimbar daemon are not available in this build.");
  await(services->close());
  await(services->close());  // a second close changes nothing and does not fail
}

TEST_F(LiveServices, AGuestBinaryThatCannotBeReadClosesTheDatabase) {
  const auto made = setup(temp_ / "missing");
  auto e = testing::errorOf([&] { LiveForegroundServices::assemble(made); });
  EXPECT_EQ(e.code(), NimbarError::Code::notFound);
  const std::string path = (temp_ / "missing").string();
  EXPECT_EQ(e.message(), "The guest binary " + path + " could not be read: Cannot read " + path + ": No such file or directory");
  // The database was closed: another process may open it at once.
  std::ofstream(temp_ / "guest") << "x";
  EXPECT_NO_THROW(LiveForegroundServices::assemble(setup(temp_ / "guest")));
}

}  // namespace
}  // namespace nimbar::daemon
