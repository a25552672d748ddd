// The cross-run event feed: allEventsPage with limit 200, first page and a deep page (the cursor
// of the 500,000th event), over about 1,000,000 events in 1,000 runs, on a warm cache, against
// the same page statement run through raw prepared sqlite3 calls on the same file, in the same
// run. Medians of 15 runs each; the ratio is raw time over Nimbar's, the target at least 0.8.
// The schema has no index for "ORDER BY e.ts DESC, e.runId DESC, e.id DESC" across runs, so the
// query plan is printed too: each page sorts every matching event.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/activity/all_events_request.h"
#include "kit/foundation/identifiers.h"
#include "storage/db/connection.h"
#include "storage/events/all_events.h"
#include "storage/folder/data_folder.h"
#include "storage/schema/nimbar_database.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbar;
using namespace nimbar::storage;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 1000;
constexpr int kEventsPerRun = 1000;
constexpr std::int64_t kLimit = 200;

const char* kFirstSql =
    "SELECT e.*, r.agentId AS runAgentId, r.projectId AS runProjectId,\n"
    "    r.title AS runTitle\n"
    "FROM events e JOIN runs r ON r.id = e.runId\n"
    "WHERE 1 = 1\n"
    "ORDER BY e.ts DESC, e.runId DESC, e.id DESC LIMIT ?";
const char* kDeepSql =
    "SELECT e.*, r.agentId AS runAgentId, r.projectId AS runProjectId,\n"
    "    r.title AS runTitle\n"
    "FROM events e JOIN runs r ON r.id = e.runId\n"
    "WHERE 1 = 1 AND (e.ts, e.runId, e.id) < (?, ?, ?)\n"
    "ORDER BY e.ts DESC, e.runId DESC, e.id DESC LIMIT ?";

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// A migrated database filled with raw inserts (the feed only reads).
fs::path makeDatabase(const fs::path& root) {
  const DataFolder folder = DataFolder::open("/", root.string(), std::nullopt);
  NimbarDatabase(folder).close();
  const fs::path file = NimbarDatabase::url(folder);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* run = nullptr;
  sqlite3_stmt* event = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO runs (id, projectId, agentId, state, cwd, argv, filesystemMode, guestUser, "
                           "networkMode, title) VALUES (?, ?, ?, 'completed', '/w', '[]', 'isolated', 'agent', "
                           "'allowlist', ?)",
                           -1, &run, nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO events (runId, id, ts, kind, source, trust, summary, status, attrs) "
                           "VALUES (?, ?, ?, ?, 'host.gateway', 'host', ?, 'ok', ?)",
                           -1, &event, nullptr),
        db);
  const char* kinds[] = {"net", "tool", "context", "dns", "file"};
  for (int r = 0; r < kRuns; ++r) {
    const std::string id = RunID(ULID(static_cast<UInt128>(1'000'000 + r) << 80)).rawValue();
    const std::string agent = r % 3 == 0 ? "codex" : "claude-code";
    const std::string project = "p" + std::to_string(r % 20);
    const std::string title = "Run number " + std::to_string(r);
    sqlite3_bind_text(run, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 2, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 3, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(run, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(run), db);
    sqlite3_reset(run);
    for (int i = 1; i <= kEventsPerRun; ++i) {
      // Runs overlap in time: each run's events are spread over the whole span.
      const std::int64_t ts = 1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000 + r * 997;
      const std::string summary = "GET https://api.example.com/v1/items/" + std::to_string(i);
      const std::string attrs = "{\"address\":\"203.0.113." + std::to_string(r % 250) +
                                "\",\"bytesDown\":4096,\"bytesUp\":512,\"connectionId\":" + std::to_string(i / 10) +
                                ",\"host\":\"api" + std::to_string(r % 50) + ".example.com\"}";
      sqlite3_bind_text(event, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(event, 2, i);
      sqlite3_bind_int64(event, 3, ts);
      sqlite3_bind_text(event, 4, kinds[i % 5], -1, SQLITE_STATIC);
      sqlite3_bind_text(event, 5, summary.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(event, 6, attrs.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(event), db);
      sqlite3_reset(event);
    }
  }
  sqlite3_finalize(run);
  sqlite3_finalize(event);
  check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
  return file;
}

void printPlan(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &s, nullptr), db);
  while (sqlite3_step(s) == SQLITE_ROW)
    std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
  sqlite3_finalize(s);
}

// The raw page: step every row and touch every column.
std::size_t rawPage(sqlite3_stmt* s) {
  std::size_t bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
  }
  sqlite3_reset(s);
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void StorageFeedPage(benchmark::State& state) {
  std::string t = (fs::temp_directory_path() / "nimbar-feed-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  const fs::path file = makeDatabase(fs::path(t) / "data");

  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  // The deep page starts after the 500,000th event of the feed.
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT ts, runId, id FROM events ORDER BY ts DESC, runId DESC, id DESC LIMIT 1 OFFSET 499999",
                           -1, &s, nullptr),
        db);
  check(sqlite3_step(s), db);
  const std::int64_t ts = sqlite3_column_int64(s, 0);
  const std::string runId = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  const std::int64_t id = sqlite3_column_int64(s, 2);
  sqlite3_finalize(s);
  std::printf("feed query plan (first page):\n");
  printPlan(db, kFirstSql);
  std::printf("feed query plan (page after a cursor):\n");
  printPlan(db, kDeepSql);

  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* deep = nullptr;
  check(sqlite3_prepare_v2(db, kFirstSql, -1, &first, nullptr), db);
  check(sqlite3_prepare_v2(db, kDeepSql, -1, &deep, nullptr), db);
  sqlite3_bind_int64(first, 1, kLimit + 1);
  sqlite3_bind_int64(deep, 1, ts);
  sqlite3_bind_text(deep, 2, runId.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(deep, 3, id);
  sqlite3_bind_int64(deep, 4, kLimit + 1);

  Connection connection(file.string(), ConnectionOptions{.label = "bench", .readOnly = true, .create = false});
  AllEventsRequest firstRequest;
  firstRequest.limit = kLimit;
  AllEventsRequest deepRequest = firstRequest;
  deepRequest.cursor = AllEventsCursor{ts, id, AllEventsCursor::fingerprintOf(firstRequest), *RunID::fromRawValue(runId)}.text();

  std::vector<double> nf, rf, nd, rd;
  for (auto _ : state) {
    // Warm the cache, then alternate.
    rawPage(first);
    (void)allEventsPage(connection, firstRequest);
    for (int round = 0; round < 15; ++round) {
      rf.push_back(seconds([&] { benchmark::DoNotOptimize(rawPage(first)); }));
      nf.push_back(seconds([&] {
        const AllEventsPage p = allEventsPage(connection, firstRequest);
        if (p.items.size() != kLimit) std::abort();
      }));
      rd.push_back(seconds([&] { benchmark::DoNotOptimize(rawPage(deep)); }));
      nd.push_back(seconds([&] {
        const AllEventsPage p = allEventsPage(connection, deepRequest);
        if (p.items.size() != kLimit || p.items.front().event.id == id) std::abort();
      }));
    }
  }
  sqlite3_finalize(first);
  sqlite3_finalize(deep);
  sqlite3_close_v2(db);
  connection.close();
  fs::remove_all(t);
  const double a = median(nf), b = median(rf), c = median(nd), d = median(rd);
  state.counters["first_ratio"] = b / a;
  state.counters["deep_ratio"] = d / c;
  std::printf("feed page (1,000,000 events, 1,000 runs, limit 200), p50: first %.1f ms vs raw %.1f ms, ratio %.2f; "
              "deep %.1f ms vs raw %.1f ms, ratio %.2f (target >= 0.80)\n",
              a * 1e3, b * 1e3, b / a, c * 1e3, d * 1e3, d / c);
}
BENCHMARK(StorageFeedPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
