#include "kit/activity/request_class.h"

#include <limits>
#include <set>

#include "kit/activity/event.h"
#include "kit/foundation/trace_keys.h"

namespace nimbar {

bool MCPServerUse::isValidName(std::string_view name) {
  if (name.empty() || name.size() > maxNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> MCPServerUse::violation(const std::vector<MCPServerUse>& uses, std::optional<std::int64_t> total) {
  if (uses.empty()) return "empty";
  if (uses.size() > maxCount) return "more than " + std::to_string(maxCount) + " entries";
  std::int64_t sum = 0;
  std::set<std::string_view> seen;
  for (const auto& use : uses) {
    if (!isValidName(use.server)) return "a server name is not in the allowed form";
    if (!seen.insert(use.server).second) return "duplicate server";
    if (use.tools < 1 || use.bytes < 0) return "a count is out of range";
    if (use.bytes > std::numeric_limits<std::int64_t>::max() - sum) return "a count is out of range";
    sum += use.bytes;
  }
  if (!total || sum != *total) return "the bytes do not sum to " + std::string(TraceKeys::mcpToolDefsBytes);
  return std::nullopt;
}

std::optional<RequestClass> Event::requestClass() const {
  if (kind != EventKind::context || !attrs) return std::nullopt;
  const auto* value = attrs->member(TraceKeys::requestClass);
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return enumFrom<RequestClass>(*value->asString());
}

std::vector<MCPServerUse> Event::mcpServers() const {
  if (kind != EventKind::context || !attrs) return {};
  const auto* list = attrs->member(TraceKeys::mcpServers);
  if (list == nullptr || list->asArray() == nullptr || list->asArray()->size() > MCPServerUse::maxCount) return {};
  std::vector<MCPServerUse> uses;
  for (const auto& element : *list->asArray()) {
    const auto* object = element.asObject();
    if (object == nullptr || object->size() != 3) return {};
    const auto* server = element.member("server");
    const auto* tools = element.member("tools");
    const auto* bytes = element.member("bytes");
    if (server == nullptr || server->asString() == nullptr || tools == nullptr || tools->asInt() == nullptr ||
        bytes == nullptr || bytes->asInt() == nullptr)
      return {};
    uses.push_back(MCPServerUse{*server->asString(), *tools->asInt(), *bytes->asInt()});
  }
  const auto* total = attrs->member(TraceKeys::mcpToolDefsBytes);
  if (total == nullptr || total->asInt() == nullptr) return {};
  if (MCPServerUse::violation(uses, *total->asInt())) return {};
  return uses;
}

}  // namespace nimbar

std::size_t std::hash<nimbar::MCPServerUse>::operator()(const nimbar::MCPServerUse& u) const noexcept {
  std::size_t h = std::hash<std::string>{}(u.server);
  h ^= std::hash<std::int64_t>{}(u.tools) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::int64_t>{}(u.bytes) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
