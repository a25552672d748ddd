// The stored form of Project (table projects, key id, path unique) and the project queries. Paths
// and ids compare exactly as stored: no case folding, no path normalisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/run/project.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

Project readProject(const Row& row);
void writeProject(const Project& project, Columns& columns);
inline constexpr RecordMapping<Project> projectRows{"projects", &readProject, &writeProject};

// Fails with the access layer's constraint error when the id or the path is already stored.
void insertProject(Connection& connection, const Project& project);
std::optional<Project> projectWithId(Connection& connection, std::string_view id);
std::optional<Project> projectAtPath(Connection& connection, std::string_view path);
// Both fail notFound ("The project <id> does not exist.") when no row changed.
void touchProject(Connection& connection, std::string_view id, std::int64_t lastRunAt);
void setProjectIdentity(Connection& connection, std::string_view id, const std::optional<std::string>& volumeId,
                        const std::optional<std::string>& fileId);

}  // namespace nimbar::storage
