// The request and reply of typing a context command (compact or clear) into a running agent's
// terminal. A command that is not typed is no failure of the call: the reply says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"

namespace nimbar {

enum class ContextCommand : std::uint8_t { compact, clear };

constexpr auto enumOf(std::type_identity<ContextCommand>) {
  using enum ContextCommand;
  return codec::enumeration<ContextCommand>("ContextCommand", {{compact, "compact"}, {clear, "clear"}});
}

struct TypeContextCommandRequest {
  std::string runId;
  ContextCommand command = ContextCommand::compact;
  bool operator==(const TypeContextCommandRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<TypeContextCommandRequest>) {
  return codec::record<TypeContextCommandRequest>(codec::kPlainRules,
                                                  codec::field("command", &TypeContextCommandRequest::command),
                                                  codec::field("runId", &TypeContextCommandRequest::runId));
}

struct TypeContextCommandReply {
  bool typed = false;  // the command's text and a carriage return went to the agent's terminal
  std::optional<std::string> reason{};  // why nothing was typed, one sentence for the user
  bool operator==(const TypeContextCommandReply&) const = default;
};

constexpr auto recordOf(std::type_identity<TypeContextCommandReply>) {
  return codec::record<TypeContextCommandReply>(codec::kPlainRules,
                                                codec::field("reason", &TypeContextCommandReply::reason),
                                                codec::field("typed", &TypeContextCommandReply::typed));
}

}  // namespace nimbar
