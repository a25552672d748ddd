// The reply of the start-run call and the progress lines sent while a run starts.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

struct StartRunReply {
  std::string runId;
  std::string banner{};                  // start notes, lines joined by line feeds; may be empty
  std::vector<std::string> warnings{};   // in the order raised
  std::optional<bool> terminalFilter{};  // may be absent; the daemon always sets it
  bool operator==(const StartRunReply&) const = default;
};

// `banner` and `warnings` have defaults when built but are required in JSON.
constexpr auto recordOf(std::type_identity<StartRunReply>) {
  return codec::record<StartRunReply>(codec::kPlainRules,
                                      codec::field("runId", &StartRunReply::runId),
                                      codec::field("banner", &StartRunReply::banner),
                                      codec::field("warnings", &StartRunReply::warnings),
                                      codec::field("terminalFilter", &StartRunReply::terminalFilter));
}

struct RunProgress {
  std::optional<std::string> runId{};  // may be absent
  std::string text;
  bool operator==(const RunProgress&) const = default;
};

constexpr auto recordOf(std::type_identity<RunProgress>) {
  return codec::record<RunProgress>(codec::kPlainRules,
                                    codec::field("runId", &RunProgress::runId),
                                    codec::field("text", &RunProgress::text));
}

struct DeleteRunRequest {
  std::string runId;
  bool operator==(const DeleteRunRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<DeleteRunRequest>) {
  return codec::record<DeleteRunRequest>(codec::kPlainRules, codec::field("runId", &DeleteRunRequest::runId));
}

struct DeleteRunReply {
  std::string runId;
  bool operator==(const DeleteRunReply&) const = default;
};

constexpr auto recordOf(std::type_identity<DeleteRunReply>) {
  return codec::record<DeleteRunReply>(codec::kPlainRules, codec::field("runId", &DeleteRunReply::runId));
}

}  // namespace nimbar
