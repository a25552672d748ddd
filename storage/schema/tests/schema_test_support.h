// Shared by the schema tests: databases at a given version in a temporary data folder, and a
// listing of a schema that two databases can be compared by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/db/connection.h"
#include "storage/folder/data_folder.h"
#include "storage/folder/testing.h"
#include "storage/schema/migrations.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::storage::schematest {

inline std::vector<Migration> firstMigrations(std::size_t n) {
  const auto& all = Migrations::all();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

struct Folder {
  testing::TempFolder tmp;
  DataFolder data = DataFolder::open("/nonexistent-home", (tmp / "data").string(), std::nullopt);
  std::filesystem::path file() const { return NimbarDatabase::url(data); }
  std::string path() const { return file().string(); }
};

inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::int64_t userVersion(const std::filesystem::path& file) {
  Connection c(file.string(), ConnectionOptions{.readOnly = true, .create = false});
  return c.query("PRAGMA user_version").int64().value_or(0);
}

// Tables, their columns, indexes with their columns, foreign keys and triggers: everything of a
// schema but the CHECK texts, which the constraint tests exercise instead.
inline std::string schemaListing(Connection& c) {
  std::string out;
  const auto line = [&](const Row& row, std::initializer_list<const char*> columns) {
    for (const char* column : columns) {
      const DatabaseValue v = row.value(column);
      out += "  ";
      out += column;
      out += "=";
      if (const auto* i = std::get_if<std::int64_t>(&v)) out += std::to_string(*i);
      else if (const auto* s = std::get_if<std::string>(&v)) out += *s;
      else out += "NULL";
    }
    out += "\n";
  };
  std::vector<std::pair<std::string, std::string>> objects;
  c.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name").each([&](const Row& r) {
    objects.emplace_back(r.text("type"), r.text("name"));
  });
  for (const auto& [type, name] : objects) {
    out += type + " " + name + "\n";
    if (type != "table") continue;
    c.query("SELECT * FROM pragma_table_info(?) ORDER BY cid", name).each([&](const Row& r) {
      line(r, {"cid", "name", "type", "notnull", "dflt_value", "pk"});
    });
    std::vector<std::string> indexes;
    c.query("SELECT * FROM pragma_index_list(?) ORDER BY name", name).each([&](const Row& r) {
      out += " index";
      line(r, {"name", "unique", "origin", "partial"});
      indexes.push_back(r.text("name"));
    });
    for (const auto& index : indexes)
      c.query("SELECT * FROM pragma_index_info(?) ORDER BY seqno", index).each([&](const Row& r) {
        out += "  column";
        line(r, {"seqno", "name"});
      });
    c.query("SELECT * FROM pragma_foreign_key_list(?) ORDER BY id, seq", name).each([&](const Row& r) {
      out += " foreign key";
      line(r, {"table", "from", "to", "on_delete"});
    });
  }
  return out;
}

}  // namespace nimbar::storage::schematest
