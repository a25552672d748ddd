#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/foundation/content_hash.h"
#include "kit/foundation/testing.h"
#include "storage/blobs/blob_container.h"
#include "storage/blobs/blob_refs.h"
#include "storage/blobs/blob_store.h"
#include "storage/db/testing.h"
#include "storage/folder/testing.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage {
namespace {

namespace fs = std::filesystem;
using Code = NimbarError::Code;
using nimbar::testing::errorOf;

const RunID kRunA = *RunID::fromRawValue("run_01HZX000000000000000000AAA");
const RunID kRunB = *RunID::fromRawValue("run_01HZX000000000000000000BBB");

using testing::runTask;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> temporaryFiles(const fs::path& blobs) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(blobs))
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
  return out;
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Blobs : public ::testing::Test {
 protected:
  testing::TempFolder tmp;
  DataFolder folder = DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  BlobStore store{folder};
  std::optional<NimbarDatabase> db;

  NimbarDatabase& database() {
    if (!db) db.emplace(folder);
    return *db;
  }
  BlobRefs refs() { return BlobRefs(database(), store); }
  void TearDown() override {
    if (db) db->close();
  }
  void addBuildLog(std::string_view hash) {
    database().pool().writeSync([&](Connection& c) {
      c.execute("INSERT INTO image_builds (id, kind, trigger, state, logBlob) VALUES ('build_1', 'base', 'manual', "
                "'failed', ?)",
                hash);
    });
  }
};

TEST_F(Blobs, PutLaysOutPrivateFilesByHashAndWritesEachContentOnce) {
  const std::string hash = store.put("hello");
  EXPECT_EQ(hash, ContentHash::sha256Hex(std::string_view("hello")));
  const fs::path file = folder.blobs() / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".lz4");
  EXPECT_EQ(store.path(hash), file);
  EXPECT_TRUE(store.contains(hash));
  EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(store.get(hash), "hello");
  EXPECT_EQ(BlobContainer::decode([&] {
              std::ifstream in(file, std::ios::binary);
              return std::string(std::istreambuf_iterator<char>(in), {});
            }()),
            "hello");

  // A second put finds the file and leaves it alone, time included.
  const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(store.put("hello"), hash);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);

  // Empty content is a blob too.
  const std::string empty = store.put("");
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(store.get(empty), "");
  EXPECT_TRUE(temporaryFiles(folder.blobs()).empty());
}

TEST_F(Blobs, TextsThatAreNoBlobHashAreRefusedBeforeAnythingIsTouched) {
  const std::string good = ContentHash::sha256Hex(std::string_view("x"));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, good.substr(1), good + "0", std::string("../../etc/passwd")}) {
    const std::string message = "\"" + bad + "\" is not a blob hash.";
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"path", [&] { (void)store.path(bad); }},
        {"contains", [&] { (void)store.contains(bad); }},
        {"get", [&] { (void)store.get(bad); }},
        {"delete", [&] { (void)store.deleteBlob(bad); }},
        {"add", [&] { runTask(refs().add(bad, kRunA)); }},
        {"remove", [&] { (void)runTask(refs().remove(bad, kRunA)); }},
        {"insert", [&] { database().pool().writeSync([&](Connection& c) { BlobRefs::insert(c, bad, kRunA); }); }},
    };
    for (const auto& [name, operation] : operations) {
      const NimbarError e = errorOf(operation);
      EXPECT_EQ(e.code(), Code::invalidState) << name << " " << bad;
      EXPECT_EQ(e.message(), message) << name;
    }
  }
  EXPECT_EQ(runTask(refs().referenceCount(upper)), 0);
  EXPECT_TRUE(fs::is_empty(folder.blobs()));
}

TEST_F(Blobs, GetReportsMissingDamagedAndMismatchedBlobs) {
  const std::string hash = ContentHash::sha256Hex(std::string_view("the content"));
  NimbarError e = errorOf([&] { (void)store.get(hash); });
  EXPECT_EQ(e.code(), Code::notFound);
  EXPECT_EQ(e.message(), "No blob " + hash + ".");
  EXPECT_FALSE(store.deleteBlob(hash));

  ASSERT_EQ(store.put("the content"), hash);
  writeFile(store.path(hash), "not a container");
  e = errorOf([&] { (void)store.get(hash); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "The blob " + hash + " is damaged: it does not decompress.");

  writeFile(store.path(hash), BlobContainer::encode("other content"));
  e = errorOf([&] { (void)store.get(hash); });
  EXPECT_EQ(e.code(), Code::internal);
  EXPECT_EQ(e.message(), "The blob " + hash + " is damaged: its content does not match its hash.");

  // Put trusts the file it finds; the damage shows when it is read.
  EXPECT_EQ(store.put("the content"), hash);
  EXPECT_EQ(errorOf([&] { (void)store.get(hash); }).code(), Code::internal);

  EXPECT_TRUE(store.deleteBlob(hash));
  EXPECT_FALSE(store.deleteBlob(hash));
  EXPECT_TRUE(fs::is_directory(store.path(hash).parent_path()));  // the hex folders stay
}

TEST_F(Blobs, AFileIsDeletedOnlyWhenNoRunAndNoBuildLogNamesIt) {
  BlobRefs r = refs();
  const std::string shared = runTask(r.store("shared", kRunA));
  runTask(r.add(shared, kRunB));
  runTask(r.add(shared, kRunB));  // an existing reference is no error
  EXPECT_EQ(runTask(r.referenceCount(shared)), 2);
  const std::string own = runTask(r.store("own", kRunA));

  EXPECT_FALSE(runTask(r.remove(shared, kRunA)));
  EXPECT_TRUE(store.contains(shared));
  EXPECT_EQ(runTask(r.removeAll(kRunA)), (std::set<std::string>{own}));
  EXPECT_FALSE(store.contains(own));
  EXPECT_TRUE(runTask(r.remove(shared, kRunB)));
  EXPECT_FALSE(store.contains(shared));
  EXPECT_EQ(runTask(r.removeAll(kRunB)), std::set<std::string>{});

  // A build log keeps its blob without any reference row.
  const std::string log = runTask(r.store("build log", kRunA));
  addBuildLog(log);
  EXPECT_FALSE(runTask(r.remove(log, kRunA)));
  EXPECT_EQ(runTask(r.referenceCount(log)), 0);
  EXPECT_FALSE(runTask(r.deleteIfUnreferenced(log)));
  runTask(r.add(log, kRunB));
  EXPECT_EQ(runTask(r.removeAll(kRunB)), std::set<std::string>{});
  EXPECT_EQ(store.get(log), "build log");

  // A blob left without references goes with deleteIfUnreferenced.
  const std::string loose = store.put("loose");
  EXPECT_TRUE(runTask(r.deleteIfUnreferenced(loose)));
  EXPECT_FALSE(runTask(r.deleteIfUnreferenced(loose)));

  const NimbarError e = errorOf([&] { runTask(r.add(loose, kRunA)); });
  EXPECT_EQ(e.code(), Code::notFound);
  EXPECT_EQ(e.message(), "No blob " + loose + " to reference.");
  EXPECT_EQ(runTask(r.referenceCount(loose)), 0);
}

TEST_F(Blobs, ABlobDeletedBetweenPrepareAndCommitIsWrittenAgain) {
  // The same content as an empty build log and an empty file version: one run drops its last
  // reference while another run is storing the content.
  BlobRefs r = refs();
  const std::string hash = runTask(r.store("", kRunA));
  std::barrier step(2);
  std::thread other([&] {
    PreparedBlob prepared = store.prepare("");  // sees the file, writes nothing
    EXPECT_TRUE(prepared.temporaryFile().empty());
    step.arrive_and_wait();  // prepared
    step.arrive_and_wait();  // the file is gone
    database().pool().writeSync([&](Connection& c) {
      store.commit(prepared);
      BlobRefs::insert(c, prepared.hash(), kRunB);
    });
  });
  step.arrive_and_wait();
  EXPECT_EQ(runTask(r.removeAll(kRunA)), std::set<std::string>{hash});
  EXPECT_FALSE(store.contains(hash));
  step.arrive_and_wait();
  other.join();
  EXPECT_EQ(store.get(hash), "");
  EXPECT_EQ(runTask(r.referenceCount(hash)), 1);
  EXPECT_TRUE(temporaryFiles(folder.blobs()).empty());
}

TEST_F(Blobs, APreparedFileIsDroppedWhenTheBlobAppearsFirstOrNothingCommitsIt) {
  PreparedBlob first = store.prepare("twice");
  ASSERT_FALSE(first.temporaryFile().empty());
  EXPECT_EQ(modeOf(first.temporaryFile()), 0600u);
  EXPECT_FALSE(store.contains(first.hash()));
  {
    PreparedBlob second = store.prepare("twice");
    store.commit(second);
    EXPECT_TRUE(second.temporaryFile().empty());
  }
  store.commit(first);  // the blob is there: the temporary file goes
  EXPECT_TRUE(temporaryFiles(folder.blobs()).empty());
  EXPECT_EQ(store.get(first.hash()), "twice");
  { PreparedBlob abandoned = store.prepare("never committed"); }
  EXPECT_TRUE(temporaryFiles(folder.blobs()).empty());
  EXPECT_FALSE(store.contains(ContentHash::sha256Hex(std::string_view("never committed"))));
}

TEST_F(Blobs, BesideFindsTheStoreOfTheDatabasesFolderOnly) {
  const std::optional<BlobStore> beside = BlobStore::beside(database());
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->folder(), folder);
  // The folder swapped for a link is no data folder any more.
  fs::rename(folder.root(), tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", folder.root());
  EXPECT_FALSE(BlobStore::beside(database()));
}

}  // namespace
}  // namespace nimbar::storage
