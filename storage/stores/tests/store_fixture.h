// A real migrated database in a real data folder, in a temporary folder, for the store tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/testing.h"
#include "kit/run/run.h"
#include "storage/folder/testing.h"
#include "storage/schema/nimbar_database.h"
#include "storage/stores/run_queries.h"

namespace nimbar::storage::testing {

using nimbar::testing::errorOf;
using Code = NimbarError::Code;

// "run_01HZX000...0" + `last`: ids sort by their last letter.
inline RunID runId(char last) { return *RunID::fromRawValue("run_01HZX" + std::string(20, '0') + last); }

class StoreTest : public ::testing::Test {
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
  std::string text(const std::string& sql) {
    return read([&](Connection& c) { return c.query(sql).text().value_or("NULL"); });
  }
  std::int64_t count(const std::string& sql) {
    return read([&](Connection& c) { return c.query(sql).int64().value_or(-1); });
  }

  nimbar::Run makeRun(const RunID& id, RunState state = RunState::completed, std::string project = "p1",
              std::string agent = "claude-code") {
    nimbar::Run r;
    r.id = id;
    r.projectId = std::move(project);
    r.agentId = std::move(agent);
    r.state = state;
    r.cwd = "/work";
    return r;
  }
  nimbar::Run addRun(const RunID& id, RunState state = RunState::completed, std::string project = "p1",
             std::string agent = "claude-code") {
    nimbar::Run r = makeRun(id, state, std::move(project), std::move(agent));
    write([&](Connection& c) { insertRun(c, r); });
    return r;
  }
};

}  // namespace nimbar::storage::testing
