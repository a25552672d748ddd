// The schema pass over one settings file: learns the file's kind (from the file, or from the
// caller that knows where the file lies), runs the checks of that kind with a fresh context and
// returns the findings in file order.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/config_document.h"
#include "config/validation/schema_check_context.h"

namespace nimbar::config::SchemaPass {

// The finding made when a file's kind cannot be read.
struct KindFinding {
  Diagnostic diagnostic;
};

// The findings sorted by line, column and key-path text; equal ones in the order made.
std::vector<Diagnostic> check(const ConfigDocument& document, std::optional<ConfigKind> expectedKind = std::nullopt);
std::vector<Diagnostic> check(const ConfigNode& root, std::optional<ConfigKind> expectedKind = std::nullopt);

std::variant<ConfigKind, KindFinding> kindOf(const ConfigNode& root);

// Returns when the file has no findings; otherwise throws a configInvalid NimbarError with them.
void validate(const ConfigDocument& document, std::optional<ConfigKind> expectedKind = std::nullopt);

std::optional<SchemaLevel> level(ConfigKind kind);

// The raw texts of the kinds, in ascending order: Agent, BaseImage, Global, Project.
const std::vector<std::string>& kindNames();

}  // namespace nimbar::config::SchemaPass
