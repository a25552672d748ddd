#include "daemon/nimbard/workspace/project_records.h"

#include <charconv>
#include <exception>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/project.h"
#include "storage/db/connection.h"
#include "storage/rows/project_rows.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {
namespace {

std::uint64_t number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return 0;
  return value;
}

// Runs one database access; a failure that is not already a NimbarError becomes internal.
template <class Access>
auto mapped(Access access) -> decltype(access()) {
  try {
    co_return co_await access();
  } catch (const NimbarError&) {
    throw;
  } catch (const std::exception& e) {
    throw NimbarError(NimbarError::Code::internal, std::string("The project records could not be used: ") + e.what());
  }
}

}  // namespace

ProjectRecord StoredProjectRecords::record(const Project& row) {
  return ProjectRecord{row.id, row.path, row.name, number(row.volumeId), number(row.fileId)};
}

asio::awaitable<std::optional<ProjectRecord>> StoredProjectRecords::findPath(std::string path) {
  auto body = [&path](storage::Connection& c) { return storage::projectAtPath(c, path); };
  auto access = [&]() { return database_.read(body); };
  const auto row = co_await mapped(access);
  co_return row ? std::optional<ProjectRecord>(record(*row)) : std::nullopt;
}

asio::awaitable<std::optional<ProjectRecord>> StoredProjectRecords::findId(std::string id) {
  auto body = [&id](storage::Connection& c) { return storage::projectWithId(c, id); };
  auto access = [&]() { return database_.read(body); };
  const auto row = co_await mapped(access);
  co_return row ? std::optional<ProjectRecord>(record(*row)) : std::nullopt;
}

asio::awaitable<void> StoredProjectRecords::insert(ProjectRecord record) {
  Project row;
  row.id = record.id;
  row.path = record.path;
  row.name = record.name;
  row.volumeId = std::to_string(record.volumeID);
  row.fileId = std::to_string(record.fileID);
  row.configValid = true;
  row.createdAt = now_();
  auto body = [&row](storage::Connection& c) { storage::insertProject(c, row); };
  auto access = [&]() { return database_.write(body); };
  co_await mapped(access);
}

asio::awaitable<void> StoredProjectRecords::setIdentity(std::string id, std::uint64_t volumeID, std::uint64_t fileID) {
  const std::optional<std::string> volume = std::to_string(volumeID);
  const std::optional<std::string> file = std::to_string(fileID);
  auto body = [&](storage::Connection& c) { storage::setProjectIdentity(c, id, volume, file); };
  auto access = [&]() { return database_.write(body); };
  co_await mapped(access);
}

}  // namespace nimbar::daemon
