#include "kit/foundation/trace_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbar::test {
namespace {

namespace K = TraceKeys;

TEST(TraceKeys, AttributeNamesAreDistinctAndBlobNamesDropTheirPrefix) {
  const std::string_view attributes[] = {
      K::model, K::contextWindow, K::contextTokens, K::inputTokens, K::outputTokens, K::cacheReadTokens,
      K::cacheWriteTokens, K::costUsd, K::durationMs, K::stopReason, K::requestClass, K::systemPromptBytes,
      K::toolDefsBytes, K::mcpToolDefsBytes, K::userTextBytes, K::agentTextBytes, K::toolCallsBytes,
      K::toolResultsBytes, K::remindersBytes, K::otherBytes, K::mcpServers, K::thread, K::turn, K::side, K::origin,
      K::part, K::note, K::tool, K::input, K::phase, K::bytesUp, K::bytesDown, K::requestBodyCut, K::responseBodyCut};
  EXPECT_EQ(std::set<std::string_view>(std::begin(attributes), std::end(attributes)).size(), std::size(attributes));

  const std::string_view blobs[] = {K::blobRequestHeaders, K::blobRequestBody, K::blobResponseHeaders,
                                    K::blobResponseBody, K::blobText};
  const std::string_view blobTexts[] = {"requestHeaders", "requestBody", "responseHeaders", "responseBody", "text"};
  for (std::size_t i = 0; i < std::size(blobs); ++i) EXPECT_EQ(blobs[i], blobTexts[i]);
  EXPECT_EQ(K::phaseCall, "call");
  EXPECT_EQ(K::phaseResult, "result");
}

}  // namespace
}  // namespace nimbar::test
