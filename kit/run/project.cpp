#include "kit/run/project.h"

#include "kit/unicode/unicode.h"

namespace nimbar {

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return unicode::canonicallyEqual(*a, *b);
}

}  // namespace

bool Project::operator==(const Project& other) const {
  return unicode::canonicallyEqual(id, other.id) && unicode::canonicallyEqual(path, other.path) &&
         unicode::canonicallyEqual(name, other.name) && sameText(volumeId, other.volumeId) &&
         sameText(fileId, other.fileId) && sameText(configHash, other.configHash) &&
         configValid == other.configValid && createdAt == other.createdAt && lastRunAt == other.lastRunAt;
}

}  // namespace nimbar
