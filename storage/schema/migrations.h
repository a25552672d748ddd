// The schema's numbered migrations and the runner that applies them. The schema version lives in
// SQLite's user version; a file moves only forward, one committed migration at a time. Before an
// existing database is migrated, its main file is copied beside it and the copy checked table by
// table, so a failed migration never costs the user's data.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::storage {

class Connection;
class DatabasePool;

struct Migration {
  std::int64_t version = 0;  // the n-th migration of a list has version n
  std::string sql;           // one or more statements, run as one script
  bool operator==(const Migration&) const = default;
};

namespace SchemaVersion {
inline constexpr std::int64_t current = 10;
}

namespace Migration0002 {
inline constexpr std::array<std::string_view, 2> kinds = {"header", "basic"};
inline constexpr std::string_view defaultPlaceholderPrefix = "nbx_ph_";
}  // namespace Migration0002

class Migrations {
 public:
  struct Outcome {
    std::int64_t fromVersion = 0;
    std::int64_t toVersion = 0;
    std::optional<std::filesystem::path> backup;  // the verified copy; none for a new file or no migration
    bool operator==(const Outcome&) const = default;
  };

  // The ten migrations, versions 1 to 10.
  static const std::vector<Migration>& all();

  // Throws internal for the first migration whose version is not its 1-based position.
  static void validate(const std::vector<Migration>& migrations);

  // The user version from the file's 100-byte header, without opening the database: none when no
  // file is there or it is empty. A file that cannot be read, or is no SQLite database, throws.
  static std::optional<std::int64_t> headerUserVersion(const std::filesystem::path& databaseFile);

  static NimbarError newerError(std::string_view path, std::int64_t found, std::int64_t known);

  // <folder>/<file name>.v<version>.bak
  static std::filesystem::path backupURL(const std::filesystem::path& databaseFile, std::int64_t fromVersion);

  // Brings the database up to the last migration of the list, inside one barrier write of the
  // pool. Errors of SQLite and the file system pass unchanged; the opening wraps them.
  static Outcome run(DatabasePool& pool, const std::filesystem::path& databaseFile,
                     const std::vector<Migration>& migrations);

  // Rows per table, the full-text index's own tables included.
  static std::map<std::string, std::int64_t> rowCounts(Connection& connection);

  // Used by the runner: the checkpointed, copied and verified backup.
  static std::filesystem::path backUp(Connection& connection, const std::filesystem::path& databaseFile,
                                      std::int64_t version);
  static void verify(const std::filesystem::path& copy, Connection& live);
  static void removeEmptySideFiles(const std::filesystem::path& copy);

  // The message for a file whose user version is 0 but that holds schema objects.
  static NimbarError unversionedError(std::string_view path);
  // The schema objects that are not SQLite's own.
  static std::int64_t schemaObjectCount(Connection& connection);
};

}  // namespace nimbar::storage
