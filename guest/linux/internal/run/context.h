// Context files: the host asks what a run's context files and folders hold and for the start of
// one file. The guest agent runs as root, so it never opens these paths itself: a short-lived
// child of its own program, running as the run's user, opens them without following links and
// answers one request in JSON; the agent bounds it in time and output and checks its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/result/error.h"
#include "kit/guest/guest_control_message.h"

namespace nimbar::guest::run {

inline constexpr std::size_t contextRequestBytes = 16384;
inline constexpr std::size_t ContextOutputBytes = 524288;
inline constexpr std::int64_t contextLookedAt = 4096;
inline constexpr int contextDepth = 3;
inline constexpr std::size_t ContextListFiles = 64;
inline constexpr std::size_t ContextDataBytes = 262144;
inline constexpr std::int64_t contextMaxSize = 9007199254740991;

struct contextChildRequest {
  std::string base;
  std::string path;
  bool folder = false;
  std::string op;  // "list" or "read"
  std::int64_t index = 0;
};

struct contextChildFile {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const contextChildFile&) const = default;
};

struct contextChildAnswer {
  std::string status;
  std::vector<contextChildFile> files;
  std::int64_t size = 0;
  std::string data;
  bool truncated = false;
  bool operator==(const contextChildAnswer&) const = default;
};

// The child: reads one request from `in`, writes its answer to `out`; 0 answered, 1 the answer
// could not be written, 2 the request was refused.
int ServeContextRead(int in, int out);

// The child's request reader: one JSON object with exactly the five keys, checked.
std::optional<contextChildRequest> readContextRequest(std::string_view bytes);
std::string encodeContextRequest(const contextChildRequest& request);
contextChildAnswer contextAnswerFor(const contextChildRequest& request);
std::string encodeContextAnswer(const contextChildAnswer& answer);
// The guest agent's reader of the child's answer: one JSON object, no unknown keys.
result::Result<contextChildAnswer> decodeContextChild(std::string_view bytes);

}  // namespace nimbar::guest::run
