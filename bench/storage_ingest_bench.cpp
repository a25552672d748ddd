// Event ingest: insertEvent, and appendEvent (which also numbers each event and cuts its summary),
// of 100,000 events with attributes and search text, 1,000 per write access of NimbarDatabase,
// against raw prepared sqlite3 inserts of the same rows (events and events_fts) in the same
// batches, on the same schema, in the same run. The ratio is the raw time over Nimbar's time
// (1.0: as fast as raw SQLite); the target is at least 0.7 for each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/activity/event.h"
#include "storage/db/connection.h"
#include "storage/events/event_log.h"
#include "storage/folder/data_folder.h"
#include "storage/rows/event_rows.h"
#include "storage/schema/nimbar_database.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbar;
using namespace nimbar::storage;

constexpr int kEvents = 100'000;
constexpr int kBatch = 1'000;

struct Input {
  Event event;
  std::string search;
  std::string attrsJSON;  // what the raw anchor binds: the same column text Nimbar writes
};

std::vector<Input> makeInputs() {
  std::vector<Input> out;
  out.reserve(kEvents);
  const RunID run = *RunID::fromRawValue("run_01HZX0000000000000000000AB");
  for (int i = 1; i <= kEvents; ++i) {
    Event e;
    e.runId = run;
    e.id = i;
    e.ts = 1'700'000'000'000'000 + i;
    e.kind = EventKind::net;
    e.source = EventSource::hostGateway;
    e.trust = Trust::host;
    e.summary = "GET https://api.example.com/v1/items/" + std::to_string(i) + " 200";
    e.attrs = RecordJSON(RecordJSON::Object{{"host", RecordJSON("api.example.com")},
                                            {"address", RecordJSON("203.0.113.7")},
                                            {"connectionId", RecordJSON(i / 10)},
                                            {"bytesUp", RecordJSON(512 + i % 100)},
                                            {"bytesDown", RecordJSON(4096 + i % 1000)}});
    e.hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string attrs = encodeJSON(*e.attrs);
    out.push_back({std::move(e), "request body mentions item " + std::to_string(i) + " and user agent curl", std::move(attrs)});
  }
  return out;
}

struct Scratch {
  fs::path path;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "nimbar-ingest-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Scratch() { fs::remove_all(path); }
};

enum class Writer { insert, append };

double nimbarSeconds(const std::vector<Input>& inputs, Writer writer = Writer::insert) {
  Scratch scratch;
  const DataFolder folder = DataFolder::open("/", scratch.path.string(), std::nullopt);
  NimbarDatabase db(folder);
  const auto start = std::chrono::steady_clock::now();
  for (int from = 0; from < kEvents; from += kBatch) {
    db.pool().writeSync([&](Connection& c) {
      for (int i = from; i < from + kBatch; ++i) {
        const Input& in = inputs[static_cast<std::size_t>(i)];
        if (writer == Writer::insert) {
          insertEvent(c, in.event, in.search);
        } else {
          benchmark::DoNotOptimize(appendEvent(c, in.event, in.search));
        }
      }
    });
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  db.close();
  return took.count();
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

double rawSeconds(const std::vector<Input>& inputs) {
  Scratch scratch;
  const DataFolder folder = DataFolder::open("/", scratch.path.string(), std::nullopt);
  NimbarDatabase(folder).close();  // the same schema, made by the migrations
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(NimbarDatabase::url(folder).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db);
  sqlite3_stmt* event = nullptr;
  sqlite3_stmt* fts = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO events (runId, id, ts, endTs, kind, source, trust, parentId, toolUseId, summary, "
                           "status, attrs, blobs, prevHash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &event, nullptr),
        db);
  check(sqlite3_prepare_v2(db, "INSERT INTO events_fts (runId, eventId, summary, content) VALUES (?, ?, ?, ?)", -1, &fts,
                           nullptr),
        db);
  const auto text = [](sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  const auto start = std::chrono::steady_clock::now();
  for (int from = 0; from < kEvents; from += kBatch) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (int i = from; i < from + kBatch; ++i) {
      const Input& in = inputs[static_cast<std::size_t>(i)];
      const Event& e = in.event;
      text(event, 1, e.runId.rawValue());
      sqlite3_bind_int64(event, 2, e.id);
      sqlite3_bind_int64(event, 3, e.ts);
      sqlite3_bind_null(event, 4);
      text(event, 5, enumText(e.kind));
      text(event, 6, enumText(e.source));
      text(event, 7, enumText(e.trust));
      sqlite3_bind_null(event, 8);
      sqlite3_bind_null(event, 9);
      text(event, 10, e.summary);
      text(event, 11, enumText(e.status));
      text(event, 12, in.attrsJSON);
      sqlite3_bind_null(event, 13);
      sqlite3_bind_null(event, 14);
      text(event, 15, *e.hash);
      check(sqlite3_step(event), db);
      sqlite3_reset(event);
      text(fts, 1, e.runId.rawValue());
      sqlite3_bind_int64(fts, 2, e.id);
      text(fts, 3, e.summary);
      text(fts, 4, in.search);
      check(sqlite3_step(fts), db);
      sqlite3_reset(fts);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(event);
  sqlite3_finalize(fts);
  sqlite3_close_v2(db);
  return took.count();
}

void StorageIngest(benchmark::State& state) {
  const std::vector<Input> inputs = makeInputs();
  double nimbar = 1e9, raw = 1e9, append = 1e9;
  for (auto _ : state) {
    // Alternate and keep the best of each, so a noisy neighbour hurts neither side alone.
    for (int round = 0; round < 2; ++round) {
      raw = std::min(raw, rawSeconds(inputs));
      nimbar = std::min(nimbar, nimbarSeconds(inputs));
      append = std::min(append, nimbarSeconds(inputs, Writer::append));
    }
  }
  state.counters["events_per_s_append"] = kEvents / append;
  state.counters["append_ratio"] = raw / append;
  state.counters["events_per_s_nimbar"] = kEvents / nimbar;
  state.counters["events_per_s_raw"] = kEvents / raw;
  state.counters["ratio"] = raw / nimbar;
  std::printf("storage ingest: insertEvent %.3f s, appendEvent %.3f s, raw sqlite3 %.3f s, ratios %.2f and %.2f "
              "(target >= 0.70)\n",
              nimbar, append, raw, raw / nimbar, raw / append);
}
BENCHMARK(StorageIngest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
