// Requests that reverse an apply (ApplyRef) or settle an interrupted one (ResumeApplyRequest), and
// the interrupted-apply entry that change-set summaries list with the choices offered for it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

enum class ResumeApplyChoice : std::uint8_t { finish, undo };

constexpr auto enumOf(std::type_identity<ResumeApplyChoice>) {
  using enum ResumeApplyChoice;
  return codec::enumeration<ResumeApplyChoice>("ResumeApplyChoice", {{finish, "finish"}, {undo, "undo"}});
}

struct InterruptedApply {
  std::string applyId;
  std::vector<ResumeApplyChoice> choices{ResumeApplyChoice::finish, ResumeApplyChoice::undo};

  bool operator==(const InterruptedApply&) const = default;
};

constexpr auto recordOf(std::type_identity<InterruptedApply>) {
  return codec::record<InterruptedApply>(codec::kPlainRules,
                                         codec::field("applyId", &InterruptedApply::applyId),
                                         codec::field("choices", &InterruptedApply::choices));
}

struct ApplyRef {
  std::string runId;
  std::string applyId;

  bool operator==(const ApplyRef&) const = default;
};

constexpr auto recordOf(std::type_identity<ApplyRef>) {
  return codec::record<ApplyRef>(codec::kPlainRules,
                                 codec::field("applyId", &ApplyRef::applyId),
                                 codec::field("runId", &ApplyRef::runId));
}

struct ResumeApplyRequest {
  std::string runId;
  std::string applyId;
  ResumeApplyChoice choice = ResumeApplyChoice::finish;

  bool operator==(const ResumeApplyRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ResumeApplyRequest>) {
  return codec::record<ResumeApplyRequest>(codec::kPlainRules,
                                           codec::field("applyId", &ResumeApplyRequest::applyId),
                                           codec::field("choice", &ResumeApplyRequest::choice),
                                           codec::field("runId", &ResumeApplyRequest::runId));
}

}  // namespace nimbar
