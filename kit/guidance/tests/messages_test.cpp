#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/guidance/advice_messages.h"
#include "kit/guidance/context_command.h"
#include "kit/guidance/context_files.h"

namespace nimbar {
namespace {

template <class T>
void expectRoundTrip(const T& value, const std::string& text) {
  EXPECT_EQ(encodeJSON(value), text);
  EXPECT_EQ(decodeJSON<T>(text), value) << text;
}

template <class T>
void expectRefused(std::initializer_list<const char*> texts) {
  for (const char* text : texts) EXPECT_THROW(decodeJSON<T>(text), codec::DecodeError) << text;
}

TEST(AdviceMessages, RoundTripsWithSortedKeys) {
  expectRoundTrip(ReportAdviceStepRequest{"run_1", SuggestionID::fixedOverhead, AdviceDomain::context, AdviceResult::dismissed},
                  R"({"domain":"context","result":"dismissed","runId":"run_1","suggestionId":"fixedOverhead"})");
  expectRoundTrip(ReportAdviceStepReply{true}, R"({"recorded":true})");
  expectRoundTrip(AdviceRecordsRequest{}, "{}");
  expectRoundTrip(AdviceRecordsRequest{"run_1"}, R"({"runId":"run_1"})");
  expectRoundTrip(AdviceRecordsReply{"{}\n"}, R"({"jsonLines":"{}\n"})");
  expectRoundTrip(AdviceRecordsReply{""}, R"({"jsonLines":""})");
  expectRoundTrip(RankAdviceRequest{"run_1"}, R"({"runId":"run_1"})");
  expectRoundTrip(RankAdviceReply{{}, AdviceProvider::rules, false}, R"({"fellBack":false,"order":[],"provider":"rules"})");
  expectRoundTrip(RankAdviceReply{{SuggestionID::lowCacheReuse, SuggestionID::fixedOverhead}, AdviceProvider::localModel, true},
                  R"({"fellBack":true,"order":["lowCacheReuse","fixedOverhead"],"provider":"local-model"})");
  expectRoundTrip(UndoAdviceRequest{"run_1", SuggestionID::modelAtStart, AdviceDomain::context},
                  R"({"domain":"context","runId":"run_1","suggestionId":"modelAtStart"})");
  expectRoundTrip(UndoAdviceReply{false}, R"({"undone":false})");
}

TEST(AdviceMessages, ReadingRules) {
  EXPECT_EQ(decodeJSON<AdviceRecordsRequest>(R"({"runId":null})"), AdviceRecordsRequest{});
  // The records test nothing: a daemon-only result still reads.
  EXPECT_EQ(decodeJSON<ReportAdviceStepRequest>(R"({"runId":"x","suggestionId":"passedActMark","domain":"model","result":"applied","more":1})")
                .result,
            AdviceResult::applied);
  expectRefused<ReportAdviceStepRequest>({
      R"({"suggestionId":"fixedOverhead","domain":"context","result":"shown"})",
      R"({"runId":"x","domain":"context","result":"shown"})",
      R"({"runId":"x","suggestionId":"fixedOverhead","result":"shown"})",
      R"({"runId":"x","suggestionId":"fixedOverhead","domain":"context"})",
      R"({"runId":"x","suggestionId":"fixedOverhead","domain":"context","result":"Shown"})",
      R"({"runId":"x","suggestionId":"fixedOverhead","domain":"context","result":"done"})",
  });
  expectRefused<AdviceRecordsRequest>({R"({"runId":5})"});
  expectRefused<RankAdviceReply>({R"({"order":[],"provider":"localModel","fellBack":false})",
                                  R"({"order":["none"],"provider":"rules","fellBack":false})",
                                  R"({"provider":"rules","fellBack":false})", R"({"order":[],"provider":"rules","fellBack":0})"});
  expectRefused<UndoAdviceReply>({"{}", R"({"undone":"true"})"});
  expectRefused<ReportAdviceStepReply>({R"({"recorded":null})"});
}

TEST(ContextCommand, RequestAndReply) {
  EXPECT_EQ(enumCases<ContextCommand>().size(), 2u);
  expectRoundTrip(TypeContextCommandRequest{"run_1", ContextCommand::clear}, R"({"command":"clear","runId":"run_1"})");
  expectRoundTrip(TypeContextCommandReply{true, std::nullopt}, R"({"typed":true})");
  expectRoundTrip(TypeContextCommandReply{false, "The agent's turn has not ended."},
                  R"({"reason":"The agent's turn has not ended.","typed":false})");
  EXPECT_EQ(decodeJSON<TypeContextCommandReply>(R"({"typed":false,"reason":null})"), (TypeContextCommandReply{false, std::nullopt}));
  expectRefused<TypeContextCommandRequest>({R"({"runId":"x","command":"Compact"})", R"({"runId":"x","command":"reset"})",
                                            R"({"command":"compact"})", R"({"runId":7,"command":"compact"})",
                                            R"({"runId":"x","command":null})"});
  expectRefused<TypeContextCommandReply>({R"({"reason":"x"})", R"({"typed":null})", R"({"typed":1})"});
}

TEST(ContextFiles, RoundTripsWithSortedKeys) {
  const ContextEntryListing listing{"rules", "Project rules", ContextEntryBase::workspace, true, ContextEntryStatus::ok,
                                    {{"a/b.md", 12}, {"c.md", 9007199254740991}}};
  expectRoundTrip(listing, R"({"base":"workspace","files":[{"name":"a/b.md","size":12},{"name":"c.md","size":9007199254740991}],)"
                           R"("folder":true,"id":"rules","status":"ok","title":"Project rules"})");
  expectRoundTrip(ContextFilesReply{}, R"({"entries":[]})");
  expectRoundTrip(ContextFilesReply{{ContextEntryListing{"home-md", "Home", ContextEntryBase::home, false, ContextEntryStatus::notFound, {}}}},
                  R"({"entries":[{"base":"home","files":[],"folder":false,"id":"home-md","status":"notFound","title":"Home"}]})");
  expectRoundTrip(ContextFilesRequest{"run_1"}, R"({"runId":"run_1"})");
  expectRoundTrip(ContextFileRequest{"run_1", "rules", 63}, R"({"entry":"rules","index":63,"runId":"run_1"})");
  expectRoundTrip(ContextFileReply{"a\tb\n\xEF\xBF\xBD", 262145, true}, "{\"size\":262145,\"text\":\"a\\tb\\n\xEF\xBF\xBD\",\"truncated\":true}");
}

TEST(ContextFiles, ReadingRules) {
  EXPECT_EQ(decodeJSON<ContextEntryListing>(R"({"base":"home","files":[],"folder":false,"id":"x","status":"refused","title":"t","path":"/etc"})")
                .status,
            ContextEntryStatus::refused);
  expectRefused<ContextEntryListing>({
      R"({"base":"Home","files":[],"folder":false,"id":"x","status":"ok","title":"t"})",
      R"({"base":"home","folder":false,"id":"x","status":"ok","title":"t"})",
      R"({"base":"home","files":[],"folder":false,"id":"x","status":"NotFound","title":"t"})",
      R"({"base":"home","files":[{"name":"a"}],"folder":false,"id":"x","status":"ok","title":"t"})",
      R"({"base":"home","files":[],"folder":"false","id":"x","status":"ok","title":"t"})",
  });
  expectRefused<ContextFileRequest>({R"({"runId":"r","entry":"e"})", R"({"runId":"r","entry":"e","index":"0"})"});
  expectRefused<ContextFileReply>({R"({"text":"","size":0})", R"({"text":null,"size":0,"truncated":false})"});
  expectRefused<ContextFilesReply>({"{}", R"({"entries":null})"});
}

}  // namespace
}  // namespace nimbar
