#include "storage/schema/migrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kit/io/unique_fd.h"
#include "storage/db/connection.h"
#include "storage/db/database_error.h"
#include "storage/db/database_pool.h"
#include "storage/db/database_queue.h"

namespace nimbar::storage {
namespace {

using Code = NimbarError::Code;
namespace fs = std::filesystem;

constexpr std::size_t kHeaderBytes = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

std::int64_t knownVersion(const std::vector<Migration>& migrations) {
  return migrations.empty() ? 0 : migrations.back().version;
}

// Reads up to `want` bytes; a read error counts as the end of what could be read.
std::size_t readUpTo(int fd, char* buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Copies the whole of `from` into the new file `to` and makes the copy durable. Returns 0 or the
// errno of the failure.
int copyFile(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  bool plain = false;  // copy_file_range may be refused across some file systems; then copy by hand
  for (;;) {
    if (!plain) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      plain = true;
    }
    std::array<char, 1 << 16> buffer;
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return errno;
  return 0;
}

}  // namespace

void Migrations::validate(const std::vector<Migration>& migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto expected = static_cast<std::int64_t>(i) + 1;
    if (migrations[i].version != expected)
      throw NimbarError(Code::internal, "The database migrations are numbered wrongly: migration " + std::to_string(expected) +
                                            " has version " + std::to_string(migrations[i].version) + ".");
  }
}

std::optional<std::int64_t> Migrations::headerUserVersion(const fs::path& databaseFile) {
  const std::string path = databaseFile.string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    struct stat st {};
    if (errno == ENOENT && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    throw NimbarError(Code::internal, "The database at " + path + " could not be read.");
  }
  std::array<char, kHeaderBytes> header{};
  const std::size_t got = readUpTo(fd.get(), header.data(), header.size());
  if (got == 0) return std::nullopt;
  if (got != kHeaderBytes || std::string_view(header.data(), kMagic.size()) != kMagic)
    throw NimbarError(Code::invalidState, "The file at " + path +
                                              " is not an Nimbar database. Nimbar does not open it; move it away to "
                                              "start with a new database.");
  std::uint32_t raw = 0;
  for (std::size_t i = 60; i < 64; ++i) raw = (raw << 8) | static_cast<unsigned char>(header[i]);
  return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));  // SQLite's user version is signed
}

NimbarError Migrations::newerError(std::string_view path, std::int64_t found, std::int64_t known) {
  return NimbarError(Code::invalidState, "The database at " + std::string(path) + " has schema version " +
                                             std::to_string(found) + ", but this version of Nimbar knows only up to version " +
                                             std::to_string(known) +
                                             ". It was made by a newer Nimbar. Nimbar does not open it; install that "
                                             "newer version again.");
}

NimbarError Migrations::unversionedError(std::string_view path) {
  return NimbarError(Code::invalidState, "The database at " + std::string(path) +
                                             " has tables but no schema version. It was not made by this version of "
                                             "Nimbar, and Nimbar does not open it.");
}

std::int64_t Migrations::schemaObjectCount(Connection& connection) {
  return connection.query("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").int64().value_or(0);
}

fs::path Migrations::backupURL(const fs::path& databaseFile, std::int64_t fromVersion) {
  return databaseFile.parent_path() / (databaseFile.filename().string() + ".v" + std::to_string(fromVersion) + ".bak");
}

Migrations::Outcome Migrations::run(DatabasePool& pool, const fs::path& databaseFile,
                                    const std::vector<Migration>& migrations) {
  validate(migrations);
  const std::int64_t known = knownVersion(migrations);
  const std::string path = databaseFile.string();
  return pool.barrierWriteWithoutTransactionSync([&](Connection& connection) {
    const std::int64_t current = connection.query("PRAGMA user_version").int64().value_or(0);
    if (current > known) throw newerError(path, current, known);
    if (current == 0 && schemaObjectCount(connection) > 0) throw unversionedError(path);
    if (current == known) return Outcome{current, current, std::nullopt};
    std::optional<fs::path> backup;
    if (current > 0) backup = backUp(connection, databaseFile, current);
    for (const Migration& migration : migrations) {
      if (migration.version <= current) continue;
      connection.transaction([&] {
        connection.executeScript(migration.sql);
        connection.executeScript("PRAGMA user_version = " + std::to_string(migration.version));
      });
    }
    return Outcome{current, known, backup};
  });
}

std::map<std::string, std::int64_t> Migrations::rowCounts(Connection& connection) {
  std::vector<std::string> tables;
  connection.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")
      .each([&](const Row& row) { tables.push_back(row.text("name")); });
  std::map<std::string, std::int64_t> counts;
  for (const std::string& table : tables)
    counts[table] = connection.query("SELECT COUNT(*) FROM " + quotedIdentifier(table)).int64().value_or(0);
  return counts;
}

fs::path Migrations::backUp(Connection& connection, const fs::path& databaseFile, std::int64_t version) {
  const fs::path backup = backupURL(databaseFile, version);
  const CheckpointResult checkpoint = connection.checkpointTruncate();
  if (checkpoint.logFrames != checkpoint.checkpointedFrames)
    throw NimbarError(Code::internal,
                      "The database could not be checkpointed before its migration, so no copy was made and nothing "
                      "was migrated.");
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "The old copy " + backup.string() + " could not be removed");
  if (const int error = copyFile(databaseFile, backup); error != 0)
    throw NimbarError(Code::internal, "The database could not be copied to " + backup.string() +
                                          " before its migration: " + std::strerror(error) + ". Nothing was migrated.");
  verify(backup, connection);
  return backup;
}

void Migrations::verify(const fs::path& copy, Connection& live) {
  const auto expected = rowCounts(live);
  std::map<std::string, std::int64_t> found;
  try {
    DatabaseQueue queue(copy.string(), ConnectionOptions{.label = "nimbar.database.copy", .create = false});
    found = queue.readSync([](Connection& c) { return rowCounts(c); });
    queue.close();
  } catch (const std::exception& e) {
    throw NimbarError(Code::internal, "The copy " + copy.string() + " made before the migration could not be read: " +
                                          e.what() + ". Nothing was migrated.");
  }
  removeEmptySideFiles(copy);
  if (found != expected)
    throw NimbarError(Code::internal, "The copy " + copy.string() +
                                          " made before the migration does not match the database. Nothing was migrated.");
}

void Migrations::removeEmptySideFiles(const fs::path& copy) {
  const std::string wal = copy.string() + "-wal";
  const std::string shm = copy.string() + "-shm";
  struct stat st {};
  if (::lstat(wal.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0) return;
    ::unlink(wal.c_str());  // failures ignored: a leftover side file does no harm
  } else if (errno != ENOENT) {
    return;
  }
  ::unlink(shm.c_str());
}

}  // namespace nimbar::storage
