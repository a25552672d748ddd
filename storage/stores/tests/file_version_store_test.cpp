#include "storage/stores/file_version_store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <latch>
#include <thread>

#include "kit/foundation/content_hash.h"
#include "storage/blobs/blob_refs.h"
#include "storage/stores/tests/store_fixture.h"

namespace nimbar::storage {
namespace {

using namespace testing;
using Op = FileVersionOp;
using Kind = FileVersionOutcome::Kind;

class FileHistory : public StoreTest {
 protected:
  BlobStore blobs{folder};
  FileVersionStore store{db, blobs};
  const RunID id = runId('A');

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
  void run(asio::awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }
  // The file exists with `content` (stored), or is gone when none.
  FileVersionOutcome report(FileVersionStore& s, const std::string& path, std::optional<std::string> content,
                            std::int64_t hints = 0, std::int64_t ts = 1) {
    std::optional<std::string> hash;
    std::int64_t size = 0;
    if (content) {
      hash = ContentHash::sha256Hex(*content);
      size = static_cast<std::int64_t>(content->size());
    }
    return run(s.record(id, path, ts, hash, size, content, FileEventHints{hints}));
  }
  FileVersionOutcome report(const std::string& path, std::optional<std::string> content, std::int64_t hints = 0,
                            std::int64_t ts = 1) {
    return report(store, path, std::move(content), hints, ts);
  }
  std::int64_t gaps() { return count("SELECT COUNT(*) FROM events WHERE kind = 'gap'"); }
};

TEST_F(FileHistory, DecisionTable) {
  constexpr std::int64_t C = FileEventHints::created;
  constexpr std::int64_t R = FileEventHints::removed;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> before;  // earlier reports of the path (no hints)
    std::optional<std::string> now;
    std::int64_t hints;
    std::optional<Op> expected;  // none: unchanged
  };
  const std::optional<std::string> gone;
  const std::vector<Case> cases = {
      {"same content", {"a"}, "a", 0, std::nullopt},
      {"other content", {"a"}, "b", C, Op::change},
      {"after a delete, even the same content", {"a", gone}, "a", 0, Op::create},
      {"first with created", {}, "a", C, Op::create},
      {"first without created", {}, "a", R, Op::change},
      {"gone after a delete", {"a", gone}, gone, 0, std::nullopt},
      {"gone after content", {"a"}, gone, C, Op::delete_},
      {"first gone, removed only", {}, gone, R, Op::delete_},
      {"first gone, created and removed", {}, gone, C | R, std::nullopt},
      {"first gone, no hint", {}, gone, 0, std::nullopt},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = "dir/f" + std::to_string(n++);
    std::int64_t seq = 0;
    for (const auto& b : k.before) {
      if (report(path, b, b ? 0 : R).kind == Kind::recorded) ++seq;
    }
    const std::int64_t events = count("SELECT COUNT(*) FROM events");
    const FileVersionOutcome got = report(path, k.now, k.hints, 7);
    if (!k.expected) {
      EXPECT_EQ(got, FileVersionOutcome::unchanged());
      EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
      continue;
    }
    ASSERT_EQ(got.kind, Kind::recorded);
    const FileVersion& v = *got.version;
    EXPECT_EQ(v.op, *k.expected);
    EXPECT_EQ(v.seq, seq + 1);
    EXPECT_EQ(v.stored, k.now.has_value());
    EXPECT_EQ(v.size, k.now ? static_cast<std::int64_t>(k.now->size()) : 0);
    EXPECT_EQ(v.hash.has_value(), k.now.has_value());
    EXPECT_EQ(text("SELECT attrs FROM events ORDER BY id DESC LIMIT 1"),
              R"({"op":")" + std::string(enumText(v.op)) + R"(","path":")" + path + R"(","seq":")" +
                  std::to_string(v.seq) + R"("})");
    EXPECT_EQ(text("SELECT summary FROM events ORDER BY id DESC LIMIT 1"), std::string(enumText(v.op)) + " " + path);
    if (k.now) {
      EXPECT_EQ(store.content(v), *k.now);
    }
  }
}

TEST_F(FileHistory, ArgumentChecksComeFirst) {
  const std::string mib(1'048'576, 'x');
  EXPECT_EQ(report("big", mib).kind, Kind::recorded);
  const std::string over = mib + "x";
  struct Case {
    std::string path;
    std::optional<std::string> hash;
    std::int64_t size;
    std::optional<std::string> data;
    std::string message;
  };
  const std::string h = ContentHash::sha256Hex(std::string_view("abc"));
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string mismatch = "The content does not match its hash.";
  const std::vector<Case> cases = {
      {"/abs", h, 3, "abc", "Not a workspace path: \"/abs\"."},
      {"a", upper, 3, std::nullopt, "\"" + upper + "\" is not a content hash."},
      {"a", h.substr(1), 3, std::nullopt, "\"" + h.substr(1) + "\" is not a content hash."},
      {"a", ContentHash::sha256Hex(over), static_cast<std::int64_t>(over.size()), over, mismatch},
      {"a", h, 4, "abc", mismatch},
      {"a", std::nullopt, 3, "abc", mismatch},
      {"a", ContentHash::sha256Hex(std::string_view("abd")), 3, "abc", mismatch},
  };
  for (const Case& k : cases) {
    const NimbarError e = errorOf([&] { run(store.record(id, k.path, 1, k.hash, k.size, k.data)); });
    EXPECT_EQ(e.code(), Code::invalidState);
    EXPECT_EQ(e.message(), k.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions"), 1);
}

TEST_F(FileHistory, VersionLimitStopsTheRunWithOneGapNote) {
  FileVersionStore two(db, blobs, 2);
  EXPECT_EQ(report(two, "a", "1").kind, Kind::recorded);
  EXPECT_EQ(report(two, "a", std::nullopt).kind, Kind::recorded);  // versions without content count too
  EXPECT_EQ(report(two, "a", "1").kind, Kind::limitReached);
  EXPECT_EQ(text("SELECT attrs FROM events WHERE kind = 'gap'"), R"({"storedBytes":"1","versions":"2"})");
  EXPECT_EQ(text("SELECT summary FROM events WHERE kind = 'gap'"), "File history stopped: the limit for this run was reached");
  EXPECT_EQ(report(two, "b", "2").kind, Kind::limitReached);
  run(two.stop(id, 5, "watcher fell behind"));
  EXPECT_EQ(gaps(), 1);
  // A copy shares the stopped runs; a new store finds the limit again without a second note.
  FileVersionStore copy = two;
  EXPECT_EQ(report(copy, "c", "3").kind, Kind::limitReached);
  FileVersionStore fresh(db, blobs, 2);
  EXPECT_EQ(report(fresh, "c", "3").kind, Kind::limitReached);
  EXPECT_EQ(gaps(), 1);
}

TEST_F(FileHistory, StoredBytesLimitAllowsExactlyTheBound) {
  FileVersionStore small(db, blobs, 100, 10);
  EXPECT_EQ(report(small, "a", std::string(6, 'a')).kind, Kind::recorded);
  EXPECT_EQ(report(small, "b", std::string(4, 'b')).kind, Kind::recorded);  // exactly 10
  EXPECT_EQ(report(small, "a", std::nullopt).kind, Kind::recorded);          // no content: no bytes
  EXPECT_EQ(report(small, "c", std::string(1, 'c')).kind, Kind::limitReached);
  EXPECT_EQ(text("SELECT attrs FROM events WHERE kind = 'gap'"), R"({"storedBytes":"10","versions":"3"})");
}

TEST_F(FileHistory, StopWritesOneNoteAndRemoveRunStartsAgain) {
  run(store.stop(id, 3, "the watcher fell behind"));
  run(store.stop(id, 4, "again"));
  EXPECT_EQ(gaps(), 1);
  EXPECT_EQ(text("SELECT summary FROM events WHERE kind = 'gap'"), "File history stopped: the watcher fell behind");
  EXPECT_EQ(text("SELECT attrs FROM events WHERE kind = 'gap'"), "{}");
  EXPECT_EQ(report("a", "x").kind, Kind::limitReached);

  run(store.removeRun(id));
  const FileVersionOutcome first = report("a", "x", 0, 10);
  ASSERT_EQ(first.kind, Kind::recorded);
  EXPECT_EQ(first.version->seq, 1);
  report("b", "y", 0, 5);
  report("a", "z", 0, 5);
  auto paths = [](const std::vector<FileVersion>& vs) {
    std::string out;
    for (const FileVersion& v : vs) out += v.path + std::to_string(v.seq) + " ";
    return out;
  };
  EXPECT_EQ(paths(run(store.versions(id, std::nullopt))), "a2 b1 a1 ");
  EXPECT_EQ(paths(run(store.versions(id, std::string("a")))), "a1 a2 ");

  // Removing the run's history deletes the blobs nothing else names.
  const std::string hx = ContentHash::sha256Hex(std::string_view("x"));
  EXPECT_TRUE(blobs.contains(hx));
  run(store.removeRun(id));
  EXPECT_FALSE(blobs.contains(hx));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob_refs"), 0);
  FileVersion gone = *first.version;
  EXPECT_THROW(store.content(gone), NimbarError);
  gone.stored = false;
  EXPECT_EQ(store.content(gone), std::nullopt);
}

TEST_F(FileHistory, RemoveRunStopsAtAFailedBlobDeletionAndCanBeDoneAgain) {
  report("a", "x");
  const std::string hx = ContentHash::sha256Hex(std::string_view("x"));
  // A folder where the blob file should be cannot be unlinked.
  std::filesystem::remove(blobs.path(hx));
  std::filesystem::create_directories(blobs.path(hx) / "y");
  EXPECT_EQ(errorOf([&] { run(store.removeRun(id)); }).code(), Code::internal);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions"), 1);
  std::filesystem::remove_all(blobs.path(hx));
  run(store.removeRun(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_versions"), 0);
}

TEST_F(FileHistory, ABlobDeletedBetweenPrepareAndCommitIsWrittenAgain) {
  // Another run names the content; while this run's record waits for the writer, that run's
  // reference and the (then unreferenced) blob go. The record's commit must bring the blob back.
  const RunID other = runId('B');
  const std::string content = "shared content";
  const std::string hash = blobs.put(content);
  write([&](Connection& c) { BlobRefs::insert(c, hash, other); });

  std::latch held(1);
  std::latch go(1);
  std::thread holder([&] {
    db.pool().writeWithoutTransactionSync([&](Connection& c) {
      held.count_down();
      go.wait();
      c.execute("DELETE FROM blob_refs WHERE runId = ?", other.rawValue());
      if (BlobRefs::isUnreferenced(c, hash)) blobs.deleteBlob(hash);
      // Checked here, inside the writer: once it lets go, the queued record may write it again.
      EXPECT_FALSE(blobs.contains(hash));
    });
  });
  held.wait();
  asio::io_context io;
  std::optional<FileVersionOutcome> outcome;
  const std::optional<std::string> h = hash;
  const std::optional<std::string> data = content;
  const std::string path = "f";  // the arguments must outlive the awaitable
  asio::co_spawn(io, store.record(id, path, 1, h, static_cast<std::int64_t>(content.size()), data),
                 [&](std::exception_ptr, FileVersionOutcome o) { outcome = o; });
  io.poll();  // prepared, now queued behind the holder
  go.count_down();
  holder.join();
  io.run();
  ASSERT_TRUE(outcome && outcome->kind == Kind::recorded);
  EXPECT_EQ(store.content(*outcome->version), content);
  EXPECT_EQ(text("SELECT runId FROM blob_refs"), id.rawValue());
}

TEST_F(FileHistory, PathRulesAndPrintableText) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::vector<Case> paths = {
      {"", false},         {"/a", false},        {"a//b", false},        {"a/", false},
      {"a/./b", false},    {"../a", false},      {"a/..", false},        {std::string("a\0b", 3), false},
      {"...", true},       {".hidden/..x", true}, {std::string(4096, 'a'), true}, {std::string(4097, 'a'), false},
  };
  for (const Case& p : paths) EXPECT_EQ(FileVersionStore::isValid(p.path), p.valid) << p.path.size();

  EXPECT_EQ(FileVersionStore::printable(std::string(600, 'x')).size(), 512u);
  EXPECT_EQ(FileVersionStore::printable("a\tb\nc\x7f" "d\xc2\x85" "e\xe2\x80\x8e" "f\xe2\x80\xae" "g\xe2\x81\xa7" "h\xef\xbb\xbf"),
            "a?b?c?d?e?f?g?h?");
  EXPECT_EQ(FileVersionStore::printable("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(FileVersionStore::printable("a\xffz"), "a?z");
}

}  // namespace
}  // namespace nimbar::storage
