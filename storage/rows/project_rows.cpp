#include "storage/rows/project_rows.h"

#include "kit/foundation/nimbar_error.h"
#include "storage/rows/stored_column.h"

namespace nimbar::storage {
namespace {

void requireChanged(std::int64_t changed, std::string_view id) {
  if (changed == 0) throw NimbarError(NimbarError::Code::notFound, "The project " + std::string(id) + " does not exist.");
}

}  // namespace

Project readProject(const Row& row) {
  Project p;
  p.id = row.text("id");
  p.path = row.text("path");
  p.name = row.text("name");
  p.volumeId = row.optionalText("volumeId");
  p.fileId = row.optionalText("fileId");
  p.configHash = row.optionalText("configHash");
  p.configValid = StoredColumn::boolean(row, "configValid");
  p.createdAt = row.int64("createdAt");
  p.lastRunAt = row.optionalInt64("lastRunAt");
  return p;
}

void writeProject(const Project& p, Columns& c) {
  c.put("id", p.id)
      .put("path", p.path)
      .put("name", p.name)
      .put("volumeId", p.volumeId)
      .put("fileId", p.fileId)
      .put("configHash", p.configHash)
      .put("configValid", p.configValid)
      .put("createdAt", p.createdAt)
      .put("lastRunAt", p.lastRunAt);
}

void insertProject(Connection& connection, const Project& project) { connection.insert(projectRows, project); }

std::optional<Project> projectWithId(Connection& connection, std::string_view id) {
  return connection.fetch(projectRows, id);
}

std::optional<Project> projectAtPath(Connection& connection, std::string_view path) {
  return connection.query("SELECT * FROM projects WHERE path = ?", path).one(readProject);
}

void touchProject(Connection& connection, std::string_view id, std::int64_t lastRunAt) {
  requireChanged(connection.execute("UPDATE projects SET lastRunAt = ? WHERE id = ?", lastRunAt, id), id);
}

void setProjectIdentity(Connection& connection, std::string_view id, const std::optional<std::string>& volumeId,
                        const std::optional<std::string>& fileId) {
  requireChanged(connection.execute("UPDATE projects SET volumeId = ?, fileId = ? WHERE id = ?", volumeId, fileId, id), id);
}

}  // namespace nimbar::storage
