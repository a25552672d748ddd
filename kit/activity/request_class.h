// Two attributes of a model-request event: the request class (which part of the agent's work sent
// the request) and the MCP server use (for each MCP server offered in the request, its tools and
// the bytes of their definitions, adding up to the request's "mcpToolDefsBytes").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"

namespace nimbar {

enum class RequestClass : std::uint8_t { main, subagent, workflow, compaction, auxiliary };

constexpr auto enumOf(std::type_identity<RequestClass>) {
  using enum RequestClass;
  return codec::enumeration<RequestClass>("RequestClass", {{main, "main"},
                                                           {subagent, "subagent"},
                                                           {workflow, "workflow"},
                                                           {compaction, "compaction"},
                                                           {auxiliary, "auxiliary"}});
}

struct MCPServerUse {
  static constexpr std::size_t maxCount = 32;
  static constexpr std::size_t maxNameBytes = 64;
  static constexpr std::string_view other = "other";

  std::string server;
  std::int64_t tools = 0;
  std::int64_t bytes = 0;

  // 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
  static bool isValidName(std::string_view name);
  // Nothing for a valid list whose bytes add up to `total`, else the reason of the first fault.
  static std::optional<std::string> violation(const std::vector<MCPServerUse>& uses, std::optional<std::int64_t> total);

  bool operator==(const MCPServerUse&) const = default;
};

}  // namespace nimbar

template <>
struct std::hash<nimbar::MCPServerUse> {
  std::size_t operator()(const nimbar::MCPServerUse& u) const noexcept;
};
