// A migrated database in a temporary data folder, with helpers that add runs, connections and
// events the way the daemon does (events through appendEvent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/activity/event.h"
#include "kit/run/run.h"
#include "storage/events/event_log.h"
#include "storage/folder/testing.h"
#include "storage/rows/run_rows.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage::testing {

inline RunID runId(std::string_view text) { return *RunID::fromRawValue(text); }

inline const RunID kRunA = runId("run_01HZX000000000000000000AAA");
inline const RunID kRunB = runId("run_01HZX000000000000000000BBB");
inline const RunID kRunC = runId("run_01HZX000000000000000000CCC");

inline RecordJSON object(RecordJSON::Object members) { return RecordJSON(std::move(members)); }

class EventsTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  DataFolder folder = DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  NimbarDatabase db{folder};

  void TearDown() override { db.close(); }

  template <class Body>
  auto write(Body body) {
    return db.pool().writeSync(std::move(body));
  }
  template <class Body>
  auto read(Body body) {
    return db.pool().readSync(std::move(body));
  }

  void addRun(const RunID& id, std::string agent = "claude-code", std::string project = "p1",
              std::optional<std::string> title = std::nullopt, RunState state = RunState::running) {
    nimbar::Run r;
    r.id = id;
    r.projectId = std::move(project);
    r.agentId = std::move(agent);
    r.state = state;
    r.cwd = "/w";
    r.title = std::move(title);
    write([&](Connection& c) { c.insert(runRows, r); });
  }

  static Event event(const RunID& run, std::int64_t ts, EventKind kind = EventKind::tool,
                     std::optional<RecordJSON> attrs = std::nullopt, std::string summary = "s") {
    Event e;
    e.runId = run;
    e.ts = ts;
    e.kind = kind;
    e.source = EventSource::hostGateway;
    e.trust = Trust::host;
    e.summary = std::move(summary);
    e.attrs = std::move(attrs);
    return e;
  }

  Event append(const Event& e) {
    return write([&](Connection& c) { return appendEvent(c, e, std::nullopt); });
  }
  void appendAll(const std::vector<Event>& events) {
    write([&](Connection& c) {
      for (const Event& e : events) appendEvent(c, e, std::nullopt);
    });
  }

  struct ConnectionRow {
    RunID run;
    std::int64_t id;
    std::int64_t startTs;
    std::string protocol = "tcp";
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::int64_t bytesUp = 0;
    std::int64_t bytesDown = 0;
    std::string visibility = "inspected";
    std::string status = "closed";
  };
  void addConnection(const ConnectionRow& r) {
    write([&](Connection& c) {
      c.execute(
          "INSERT INTO connections (runId, id, startTs, protocol, visibility, name, address, bytesUp, bytesDown, status) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          r.run.rawValue(), r.id, r.startTs, r.protocol, r.visibility, r.name, r.address, r.bytesUp, r.bytesDown,
          r.status);
    });
  }
};

}  // namespace nimbar::storage::testing
