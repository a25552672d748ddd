#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "kit/io/unique_fd.h"
#include "storage/blobs/blob_store.h"
#include "storage/stores/run_delete.h"
#include "storage/stores/run_disk_meter.h"
#include "storage/stores/tests/store_fixture.h"

namespace nimbar::storage {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class RunFolders : public StoreTest {
 protected:
  BlobStore store{folder};
  RunDelete deleter{db, store, folder};
  RunDiskMeter meter{db, folder};

  template <class T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void file(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  // A stored blob of `bytes` bytes of `fill`; returns its hash.
  std::string blob(char fill, std::size_t bytes = 10) { return store.put(std::string(bytes, fill)); }
  void ref(const std::string& h, const RunID& id) {
    write([&](Connection& c) { c.execute("INSERT INTO blob_refs (sha, runId) VALUES (?, ?)", h, id.rawValue()); });
  }
  fs::path runFolder(const RunID& id) { return folder.runs() / id.rawValue(); }
  std::int64_t allocated(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  }
};

TEST_F(RunFolders, DeletesRowsFolderAndOnlyUnreferencedBlobs) {
  const RunID id = runId('A');
  const RunID other = runId('B');
  addRun(id);
  addRun(other);
  file(runFolder(id) / "workspace/a.txt", 100);
  file(runFolder(id) / "ro/inside.txt", 100);
  fs::permissions(runFolder(id) / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  file(runFolder(other) / "keep.txt", 1);
  const std::string own = blob('a');     // this run's alone
  const std::string shared = blob('b');  // also the other run's
  const std::string log = blob('c');     // an image build's log
  ref(own, id);
  ref(shared, id);
  ref(shared, other);
  ref(log, id);
  ref("not-a-hash", id);
  ref(std::string(64, 'd'), id);  // already missing: neither deleted nor failed
  write([&](Connection& c) {
    c.execute("INSERT INTO image_builds (id, kind, trigger, state, logBlob) VALUES ('build_1', 'base', 'manual', 'failed', ?)", log);
    c.execute("INSERT INTO vms (id, kind, guest, profile, state, createdAt, runId) VALUES ('vm-001', 'run', 'linux', 'null', 'stopped', 0, ?)",
              id.rawValue());
    c.execute("INSERT INTO vms (id, kind, guest, profile, state, createdAt, runId, deleteAfter) VALUES ('vm-002', 'run', 'linux', 'null', 'stopped', 0, ?, 5)",
              id.rawValue());
  });

  write([&](Connection& c) {
    c.execute(
        "INSERT INTO memory_proposals VALUES ('mprop_01HZX000000000000000000001', 'mlink_01HZX000000000000000000001', ?, "
        "'p1', 'claude-code', 'a.md', '', 't', 'h', 0, 'open', NULL, 1, NULL)",
        id.rawValue());
  });

  EXPECT_EQ(run(deleter.deleteRun(id)), (RunDelete::Outcome{1, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_proposals"), 0);  // the foreign key's cascade
  EXPECT_FALSE(fs::exists(runFolder(id)));
  EXPECT_FALSE(fs::exists(folder.runs() / RunDelete::trashName(id)));
  EXPECT_TRUE(fs::exists(runFolder(other) / "keep.txt"));
  EXPECT_FALSE(store.contains(own));
  EXPECT_TRUE(store.contains(shared));
  EXPECT_TRUE(store.contains(log));
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_refs"), 1);
  EXPECT_EQ(text("SELECT group_concat(id) FROM vms"), "vm-002");
}

TEST_F(RunFolders, RefusesNonCanonicalMissingAndLiveRuns) {
  addRun(runId('C'));
  if (const auto lower = RunID::fromRawValue("run_01hzx" + std::string(20, '0') + "c")) {
    const NimbarError e = errorOf([&] { run(deleter.deleteRun(*lower)); });
    EXPECT_EQ(e.code(), Code::notFound);
    EXPECT_EQ(e.message(), "The run does not exist.");
    EXPECT_EQ(errorOf([&] { run(meter.measure(*lower)); }).message(), "The run does not exist.");
  }
  EXPECT_EQ(errorOf([&] { run(deleter.deleteRun(runId('Z'))); }).message(), "The run does not exist.");
  addRun(runId('A'), RunState::paused);
  file(runFolder(runId('A')) / "f", 1);
  const NimbarError live = errorOf([&] { run(deleter.deleteRun(runId('A'))); });
  EXPECT_EQ(live.code(), Code::invalidState);
  EXPECT_EQ(live.message(), "The run has not ended. Stop it before deleting it.");
  EXPECT_TRUE(fs::exists(runFolder(runId('A')) / "f"));
  EXPECT_EQ(errorOf([&] { run(meter.measure(runId('A'))); }).message(),
            "The run is not over. Its size is measured when it ends.");
  EXPECT_TRUE(RunDelete::isLive("queued"));
  EXPECT_TRUE(RunDelete::isLive("something"));
  EXPECT_FALSE(RunDelete::isLive("interrupted"));
}

TEST_F(RunFolders, LinkedFolderGoesAloneAndDeepTreeIsLeftBehind) {
  const RunID linked = runId('A');
  addRun(linked);
  file(folder.root() / "elsewhere/keep", 10);
  fs::create_directory_symlink(folder.root() / "elsewhere", runFolder(linked));
  EXPECT_EQ(run(deleter.deleteRun(linked)), (RunDelete::Outcome{0, true}));
  EXPECT_TRUE(fs::exists(folder.root() / "elsewhere/keep"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(runFolder(linked))));

  const RunID deep = runId('B');
  addRun(deep);
  fs::path p = runFolder(deep);
  for (int i = 0; i < 257; ++i) p /= "d";
  fs::create_directories(p);
  const NimbarError left = errorOf([&] { run(deleter.deleteRun(deep)); });
  EXPECT_EQ(left.code(), Code::internal);
  EXPECT_EQ(left.message(),
            "The run was deleted, but some of its files are left. The run's folder could not be removed: The run's data "
            "could not be removed (d): " + std::string(std::strerror(ELOOP)) + ". Nimbar tries the folder again at its next start.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 0);
  EXPECT_TRUE(fs::exists(folder.runs() / RunDelete::trashName(deep)));
}

TEST_F(RunFolders, FailedBlobDeletionsAreCounted) {
  // A folder where a blob file should be cannot be unlinked.
  auto stuck = [&](char fill) {
    const std::string h = blob(fill);
    fs::remove(store.path(h));
    fs::create_directories(store.path(h) / "x");
    return h;
  };
  const RunID one = runId('A');
  const RunID two = runId('B');
  addRun(one);
  addRun(two);
  const std::string gone = blob('a');
  ref(gone, one);
  ref(stuck('b'), one);
  ref(stuck('c'), two);
  ref(stuck('d'), two);
  const std::string left = "The run was deleted, but some of its files are left. ";
  const std::string retry = ". Nimbar tries the folder again at its next start.";
  EXPECT_EQ(errorOf([&] { run(deleter.deleteRun(one)); }).message(), left + "1 stored body could not be removed" + retry);
  EXPECT_FALSE(store.contains(gone));
  EXPECT_EQ(errorOf([&] { run(deleter.deleteRun(two)); }).message(), left + "2 stored bodies could not be removed" + retry);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 0);
}

TEST_F(RunFolders, SweepRenamesBackOrRemovesLeftovers) {
  const RunID kept = runId('A');
  const RunID gone = runId('B');
  addRun(kept);
  file(folder.runs() / RunDelete::trashName(kept) / "f", 1);
  file(folder.runs() / RunDelete::trashName(gone) / "f", 1);
  file(folder.runs() / ".deleting-nonsense/f", 1);
  file(folder.runs() / (".deleting-run_01hzx" + std::string(20, '0') + "c") / "f", 1);
  EXPECT_EQ(run(deleter.sweepDeletedFolders()), std::vector<std::string>{gone.rawValue()});
  EXPECT_TRUE(fs::exists(runFolder(kept) / "f"));
  EXPECT_FALSE(fs::exists(folder.runs() / RunDelete::trashName(gone)));
  EXPECT_TRUE(fs::exists(folder.runs() / ".deleting-nonsense"));
  EXPECT_TRUE(fs::exists(folder.runs() / (".deleting-run_01hzx" + std::string(20, '0') + "c")));
  EXPECT_EQ(run(deleter.sweepDeletedFolders()), std::vector<std::string>{});
}

TEST_F(RunFolders, RunsAsAFileFailsBeforeAnythingHappens) {
  addRun(runId('A'));
  fs::remove_all(folder.runs());
  file(folder.runs(), 1);
  const std::string expected = "The run's data could not be removed (the runs folder): " + std::string(std::strerror(ENOTDIR));
  EXPECT_EQ(errorOf([&] { run(deleter.deleteRun(runId('A'))); }).message(), expected);
  EXPECT_EQ(errorOf([&] { run(deleter.sweepDeletedFolders()); }).message(), expected);
  EXPECT_EQ(errorOf([&] { run(meter.measure(runId('A'))); }).message(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(RunFolders, MeterCountsFolderAndPrivateBlobs) {
  const RunID id = runId('A');
  const RunID other = runId('B');
  addRun(id);
  addRun(other);
  file(runFolder(id) / "a", 50'000);
  file(runFolder(id) / "sub/b", 7'000);
  fs::create_hard_link(runFolder(id) / "a", runFolder(id) / "sub/a-link");
  file(folder.root() / "outside/big", 1'000'000);
  fs::create_symlink(folder.root() / "outside/big", runFolder(id) / "link");
  const std::string own = blob('a', 9'000);
  const std::string shared = blob('b', 9'000);
  const std::string log = blob('c', 9'000);
  ref(own, id);
  ref(shared, id);
  ref(shared, other);
  ref(log, id);
  ref("not-a-hash", id);
  write([&](Connection& c) {
    c.execute("INSERT INTO image_builds (id, kind, trigger, state, logBlob) VALUES ('build_1', 'base', 'manual', 'failed', ?)", log);
  });
  write([&](Connection& c) {
    setRunCleanedAt(c, id, 3);
  });
  const std::pair<RunDiskUse, RunDiskStamp> measured = run(meter.measureStamped(id));
  const RunDiskUse use = measured.first;
  const RunDiskStamp stamp = measured.second;
  const std::int64_t folderBytes = allocated(runFolder(id) / "a") + allocated(runFolder(id) / "sub/b");
  const std::int64_t blobBytes = allocated(store.path(own));
  EXPECT_EQ(use, (RunDiskUse{folderBytes + blobBytes, folderBytes + blobBytes}));
  EXPECT_EQ(stamp, (RunDiskStamp{3, std::nullopt}));
  EXPECT_TRUE(write([&](Connection& c) { return setRunDiskUse(c, id, use, 9, stamp); }));

  // No folder, or a folder that is a link: only the blobs count.
  EXPECT_EQ(run(meter.measure(other)), (RunDiskUse{0, 0}));
  fs::create_directory_symlink(folder.root() / "outside", runFolder(other));
  EXPECT_EQ(RunDiskMeter::measureFolder(folder, other), (RunDiskUse{0, 0}));
  EXPECT_EQ(RunDiskMeter::measureTree((folder.root() / "outside").string()).apparentBytes,
            allocated(folder.root() / "outside/big"));

  fs::path p = runFolder(id);
  for (int i = 0; i < 256; ++i) p /= "d";
  file(p / "f", 1);
  const NimbarError deep = errorOf([&] { run(meter.measure(id)); });
  EXPECT_EQ(deep.message(), "The run's size could not be measured (f): " + std::string(std::strerror(ELOOP)));
  fs::remove(p / "f");
  file(p.parent_path() / "f", 1);
  EXPECT_NO_THROW(run(meter.measure(id)));
}

TEST_F(RunFolders, RemovalNeverEntersAFolderOfAnotherDevice) {
  // The device is the seam: a removal told to stay on another device meets every folder as a mount.
  file(folder.runs() / "x/inside", 1);
  const std::optional<RunDelete::RunsFolder> pair = RunDelete::openRuns(folder);
  ASSERT_TRUE(pair.has_value());
  struct stat runs {};
  ASSERT_EQ(::fstat(pair->runs.get(), &runs), 0);
  const NimbarError e = errorOf([&] { RunDelete::removeTree(pair->runs.get(), "x", runs.st_dev + 1, 0); });
  EXPECT_EQ(e.message(), "The run's data could not be removed (x): " + std::string(std::strerror(EXDEV)));
  EXPECT_TRUE(fs::exists(folder.runs() / "x/inside"));
  RunDelete::removeTree(pair->runs.get(), "x", runs.st_dev, 0);
  EXPECT_FALSE(fs::exists(folder.runs() / "x"));
}

}  // namespace
}  // namespace nimbar::storage
