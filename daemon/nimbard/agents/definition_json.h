// The shared ground of the agent definition decoders: strict parsing (no repeated key in any
// object), the list reader, the fault wrapper, the unknown-key test and the text rules. Internal
// to this module; it holds nlohmann, so only the decoder sources include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/nimbard/agents/agent_definition.h"

namespace nimbar::daemon::agentjson {

using Json = nlohmann::json;

// The parsed value, or nothing for bytes that are not one JSON object or array, or that repeat a
// key within one object. A top-level scalar is refused too.
std::optional<Json> parseStrict(std::string_view bytes);

[[noreturn]] void fail(std::string_view reason);

// The value under `key` of an object, or null pointer when absent (a JSON null is present).
const Json* member(const Json& object, std::string_view key);

// "the key \"<prefix><key>\" is not known" for the first unknown key in code point order.
void refuseUnknown(const Json& object, const std::vector<std::string>& known, std::string_view prefix);

// A list of texts: present, an array, every element a string.
std::vector<std::string> strings(const Json* value, std::string_view path);

// A string not empty once white space and line breaks are trimmed; stored as written.
std::string text(const Json& object, std::string_view key, std::string_view path);

// White space and line breaks: general category Z, tab, U+000A to U+000D and U+0085.
bool isBlank(std::string_view text);
// Not empty and no Cc, Cf, Zl or Zp scalar (invalid UTF-8 is refused).
bool isPrintable(std::string_view text);
std::size_t count(std::string_view text, std::string_view what);
std::string inQuotes(std::string_view path);

// Decoders of the sections.
std::optional<AgentDefinition::Launch> launch(const Json* value);
std::vector<AgentDefinition::SignInSlot> signInBlock(const Json* value);
std::optional<AgentDefinition::Context> contextBlock(const Json* value, std::string_view agent);
std::vector<AgentContextFile> contextFiles(const Json* value);

// A JSON number that is not a Boolean, read through its double, with no fractional part and
// within the signed 64-bit range (so 5.0 and 1e8 are whole numbers).
std::optional<std::int64_t> integer(const Json& value);

}  // namespace nimbar::daemon::agentjson
