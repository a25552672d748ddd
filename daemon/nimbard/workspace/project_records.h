// What the daemon knows of a project, and the project store: one row of the database's projects
// table per project, the folder's identity kept as the decimal text of its whole dev_t and ino_t.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimbar {
struct Project;
namespace storage {
class NimbarDatabase;
}
}  // namespace nimbar

namespace nimbar::daemon {

struct ProjectRecord {
  std::string id;
  std::string path;  // the real path of the project's root folder; the look-up key
  std::string name;  // the root folder's own name
  std::uint64_t volumeID = 0;
  std::uint64_t fileID = 0;
  bool operator==(const ProjectRecord&) const = default;
};

// The project store. Each operation fails only with NimbarError.
class ProjectRecords {
 public:
  virtual ~ProjectRecords() = default;
  virtual asio::awaitable<std::optional<ProjectRecord>> findPath(std::string path) = 0;
  virtual asio::awaitable<std::optional<ProjectRecord>> findId(std::string id) = 0;
  virtual asio::awaitable<void> insert(ProjectRecord record) = 0;
  virtual asio::awaitable<void> setIdentity(std::string id, std::uint64_t volumeID, std::uint64_t fileID) = 0;
};

// The store over the daemon's database; each operation is one transaction.
class StoredProjectRecords final : public ProjectRecords {
 public:
  StoredProjectRecords(storage::NimbarDatabase& database, std::function<std::int64_t()> now)
      : database_(database), now_(std::move(now)) {}

  asio::awaitable<std::optional<ProjectRecord>> findPath(std::string path) override;
  asio::awaitable<std::optional<ProjectRecord>> findId(std::string id) override;
  asio::awaitable<void> insert(ProjectRecord record) override;
  asio::awaitable<void> setIdentity(std::string id, std::uint64_t volumeID, std::uint64_t fileID) override;

  // A stored row as a record: identity texts that are NULL or not a decimal number read as 0.
  static ProjectRecord record(const Project& row);

 private:
  storage::NimbarDatabase& database_;
  std::function<std::int64_t()> now_;
};

}  // namespace nimbar::daemon
