#include "storage/db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/db/tests/temporary_folder.h"

namespace nimbar::storage {
namespace {

TEST(Connection, Smoke) {
  TemporaryFolder folder;
  Connection c(folder.path() + "/a.sqlite", {});
  c.executeScript("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  EXPECT_EQ(c.execute("INSERT INTO t (id, name) VALUES (?, ?)", 1, "one"), 1);
  EXPECT_EQ(c.query("SELECT name FROM t WHERE id = ?", 1).text(), "one");
}

}  // namespace
}  // namespace nimbar::storage

namespace nimbar::storage {
namespace {
struct Item {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> size;
  bool operator==(const Item&) const = default;
};
Item readItem(const Row& row) { return {row.int64("id"), row.text("name"), row.optionalInt64("size")}; }
void writeItem(const Item& item, Columns& columns) {
  columns.put("id", item.id).put("name", item.name).put("size", item.size);
}
constexpr RecordMapping<Item> itemRows{"items", &readItem, &writeItem};

TEST(Connection, MappingSmoke) {
  TemporaryFolder folder;
  Connection c(folder.path() + "/a.sqlite", {});
  c.executeScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER)");
  c.insert(itemRows, Item{1, "a", std::nullopt});
  EXPECT_EQ(c.fetch(itemRows, 1), (Item{1, "a", std::nullopt}));
  EXPECT_EQ(c.update(itemRows, Item{1, "b", 5}), 1);
  EXPECT_EQ(c.fetch(itemRows, 1), (Item{1, "b", 5}));
  EXPECT_EQ(c.fetch(itemRows, 2), std::nullopt);
}
}  // namespace
}  // namespace nimbar::storage
