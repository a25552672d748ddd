// Requests and replies of the four advice calls: report a step of a shown suggestion, read advice
// records, rank the suggestions that stand now, and undo an applied one. The records store what
// they are given; the daemon decides whether a request is acceptable when it answers.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/guidance/advice_vocabulary.h"

namespace nimbar {

struct ReportAdviceStepRequest {
  std::string runId;
  SuggestionID suggestionId = SuggestionID::fixedOverhead;
  AdviceDomain domain = AdviceDomain::context;
  AdviceResult result = AdviceResult::shown;
  bool operator==(const ReportAdviceStepRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ReportAdviceStepRequest>) {
  return codec::record<ReportAdviceStepRequest>(codec::kPlainRules,
                                                codec::field("domain", &ReportAdviceStepRequest::domain),
                                                codec::field("result", &ReportAdviceStepRequest::result),
                                                codec::field("runId", &ReportAdviceStepRequest::runId),
                                                codec::field("suggestionId", &ReportAdviceStepRequest::suggestionId));
}

struct ReportAdviceStepReply {
  bool recorded = false;  // false when the step repeats what the records already hold
  bool operator==(const ReportAdviceStepReply&) const = default;
};

constexpr auto recordOf(std::type_identity<ReportAdviceStepReply>) {
  return codec::record<ReportAdviceStepReply>(codec::kPlainRules, codec::field("recorded", &ReportAdviceStepReply::recorded));
}

struct AdviceRecordsRequest {
  std::optional<std::string> runId{};  // none asks for every run's records
  bool operator==(const AdviceRecordsRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<AdviceRecordsRequest>) {
  return codec::record<AdviceRecordsRequest>(codec::kPlainRules, codec::field("runId", &AdviceRecordsRequest::runId));
}

struct AdviceRecordsReply {
  std::string jsonLines;  // one advice record per line, each ending in a line feed
  bool operator==(const AdviceRecordsReply&) const = default;
};

constexpr auto recordOf(std::type_identity<AdviceRecordsReply>) {
  return codec::record<AdviceRecordsReply>(codec::kPlainRules, codec::field("jsonLines", &AdviceRecordsReply::jsonLines));
}

struct RankAdviceRequest {
  std::string runId;
  bool operator==(const RankAdviceRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<RankAdviceRequest>) {
  return codec::record<RankAdviceRequest>(codec::kPlainRules, codec::field("runId", &RankAdviceRequest::runId));
}

struct RankAdviceReply {
  std::vector<SuggestionID> order;
  AdviceProvider provider = AdviceProvider::rules;
  bool fellBack = false;  // the local model was asked but gave no pick
  bool operator==(const RankAdviceReply&) const = default;
};

constexpr auto recordOf(std::type_identity<RankAdviceReply>) {
  return codec::record<RankAdviceReply>(codec::kPlainRules,
                                        codec::field("fellBack", &RankAdviceReply::fellBack),
                                        codec::field("order", &RankAdviceReply::order).keepEmpty(),
                                        codec::field("provider", &RankAdviceReply::provider));
}

struct UndoAdviceRequest {
  std::string runId;
  SuggestionID suggestionId = SuggestionID::fixedOverhead;
  AdviceDomain domain = AdviceDomain::context;
  bool operator==(const UndoAdviceRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<UndoAdviceRequest>) {
  return codec::record<UndoAdviceRequest>(codec::kPlainRules,
                                          codec::field("domain", &UndoAdviceRequest::domain),
                                          codec::field("runId", &UndoAdviceRequest::runId),
                                          codec::field("suggestionId", &UndoAdviceRequest::suggestionId));
}

struct UndoAdviceReply {
  bool undone = false;  // false when the suggestion had been undone already
  bool operator==(const UndoAdviceReply&) const = default;
};

constexpr auto recordOf(std::type_identity<UndoAdviceReply>) {
  return codec::record<UndoAdviceReply>(codec::kPlainRules, codec::field("undone", &UndoAdviceReply::undone));
}

}  // namespace nimbar
