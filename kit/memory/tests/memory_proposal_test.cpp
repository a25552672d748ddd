#include <gtest/gtest.h>

#include <string>

#include "kit/memory/memory_proposal.h"
#include "kit/memory/tests/memory_test_support.h"

namespace nimbar::test {
namespace {

std::string rowJSON(const std::string& extra, const std::string& id = kProposalId, const std::string& link = kLinkId,
                    const std::string& path = "notes.md") {
  return R"({"id":")" + id + R"(","linkId":")" + link + R"(","path":")" + path + "\"" + extra + "}";
}

TEST(MemoryProposalsRequest, ReadAndValidate) {
  EXPECT_EQ(decodeJSON<MemoryProposalsRequest>(R"({"includeDecided":false})"), MemoryProposalsRequest{});
  EXPECT_EQ(decodeJSON<MemoryProposalsRequest>(R"({"includeDecided":false,"linkId":null})"), MemoryProposalsRequest{});
  EXPECT_NE(decodeFailure<MemoryProposalsRequest>(R"({"linkId":null})"), "");
  EXPECT_EQ(encodeJSON(MemoryProposalsRequest{}), R"({"includeDecided":false})");
  const struct {
    const char* name;
    MemoryProposalsRequest request;
    bool ok;
  } cases[] = {
      {"all links", {}, true},
      {"one link", {.linkId = kLinkId, .includeDecided = true}, true},
      {"lower-case ULID", {.linkId = "mlink_01arz3ndektsv4rrffq69g5fav"}, true},
      {"empty link id", {.linkId = ""}, false},
      {"proposal id as link", {.linkId = kProposalId}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { c.request.validate(); }), c.ok ? "" : kNotValid) << c.name;
}

TEST(DecideMemoryProposalRequest, ReadAndValidate) {
  const DecideMemoryProposalRequest request{.proposalId = kProposalId, .decision = MemoryProposalDecision::undo,
                                            .textHash = std::string(64, 'f')};
  EXPECT_EQ(encodeJSON(request), R"({"baseHash":"","confirmTokenLike":false,"decision":"undo","proposalId":")" +
                                     kProposalId + R"(","textHash":")" + std::string(64, 'f') + R"("})");
  EXPECT_EQ(decodeJSON<DecideMemoryProposalRequest>(encodeJSON(request)), request);
  auto json = parseJSON(encodeJSON(request));
  json.erase("confirmTokenLike");
  EXPECT_NE(decodeFailure<DecideMemoryProposalRequest>(json.dump()), "");
  json["confirmTokenLike"] = true;
  json["decision"] = "Approve";
  EXPECT_NE(decodeFailure<DecideMemoryProposalRequest>(json.dump()), "");

  using D = DecideMemoryProposalRequest;
  const struct {
    const char* name;
    D request;
    bool ok;
  } cases[] = {
      {"64-byte hashes", {.proposalId = kProposalId, .textHash = std::string(64, 'x'), .baseHash = std::string(64, 'y')}, true},
      {"empty hashes", {.proposalId = kProposalId}, true},
      {"65-byte text hash", {.proposalId = kProposalId, .textHash = std::string(65, 'a')}, false},
      {"65-byte base hash", {.proposalId = kProposalId, .baseHash = std::string(65, 'a')}, false},
      {"link id as proposal", {.proposalId = kLinkId}, false},
      {"lower-case ULID", {.proposalId = "mprop_01arz3ndektsv4rrffq69g5fav"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { c.request.validate(); }), c.ok ? "" : kNotValid) << c.name;
}

TEST(MemoryProposalRow, ReadTable) {
  const std::string invalid = "id: The memory proposal is not valid.";
  const std::string full(65536, 't');
  const std::string threeByte = [] {
    std::string s;
    for (int i = 0; i < 21846; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  const struct {
    const char* name;
    std::string json;
    std::string failure;
  } cases[] = {
      {"minimal", rowJSON(""), ""},
      {"unknown state text", rowJSON(R"(,"state":"merged")"), ""},
      {"state number", rowJSON(R"(,"state":1)"), "state"},
      {"null optionals", rowJSON(R"(,"runId":null,"tokenLike":null,"createdAt":null)"), ""},
      {"without path", R"({"id":")" + kProposalId + R"(","linkId":")" + kLinkId + "\"}", "path"},
      {"id null", rowJSON("", "x").replace(6, 3, "null"), "id"},
      {"dot path", rowJSON("", kProposalId, kLinkId, ".notes.md"), invalid},
      {"not markdown", rowJSON("", kProposalId, kLinkId, "notes.txt"), invalid},
      {"link id of proposals", rowJSON("", kProposalId, kProposalId), invalid},
      {"id of links", rowJSON("", kLinkId), invalid},
      {"text of 65536 bytes", rowJSON(R"(,"text":")" + full + "\""), ""},
      {"text of 65537 bytes", rowJSON(R"(,"text":")" + full + "t\""), invalid},
      {"current text of 65537 bytes", rowJSON(R"(,"currentText":")" + full + "t\""), invalid},
      {"21846 three-byte characters", rowJSON(R"(,"text":")" + threeByte + "\""), invalid},
      {"tokenLike as text", rowJSON(R"(,"tokenLike":"true")"), "tokenLike"},
  };
  for (const auto& c : cases) expectFailure(decodeFailure<MemoryProposalRow>(c.json), c.failure, c.name);
}

TEST(MemoryProposalRow, MinimalRowWritesTwelveKeys) {
  const auto row = decodeJSON<MemoryProposalRow>(rowJSON(R"(,"state":"Open")"));
  EXPECT_EQ(row, (MemoryProposalRow{.id = kProposalId, .linkId = kLinkId, .path = "notes.md"}));
  const auto written = toJSON(row);
  EXPECT_EQ(written.size(), 12U);
  EXPECT_FALSE(written.contains("state"));
  MemoryProposalRow full = row;
  full.state = MemoryProposalStateName::approved;
  full.tokenLike = true;
  full.createdAt = 1'700'000'000'000'000;
  full.text = "new";
  EXPECT_EQ(decodeJSON<MemoryProposalRow>(encodeJSON(full)), full);
}

TEST(MemoryProposalsReply, LimitAndEmptyForms) {
  const std::string row = rowJSON("");
  EXPECT_EQ(decodeFailure<MemoryProposalsReply>(R"({"proposals":)" + repeated(row, 512) + "}"), "");
  expectFailure(decodeFailure<MemoryProposalsReply>(R"({"proposals":)" + repeated(row, 513) + "}"),
                "proposals: Too many memory proposals.", "513 rows");
  expectFailure(decodeFailure<MemoryProposalsReply>(R"({"proposals":[)" + rowJSON("", "x") + "]}"),
                "proposals/0/id: The memory proposal is not valid.", "bad row");
  EXPECT_EQ(decodeJSON<MemoryProposalsReply>("{}"), MemoryProposalsReply{});
  EXPECT_EQ(decodeJSON<MemoryProposalsReply>(R"({"proposals":null})"), MemoryProposalsReply{});
  EXPECT_EQ(encodeJSON(MemoryProposalsReply{}), R"({"proposals":[]})");
}

TEST(MemoryProposalDone, StateForms) {
  EXPECT_EQ(decodeJSON<MemoryProposalDone>("{}"), MemoryProposalDone{});
  EXPECT_EQ(decodeJSON<MemoryProposalDone>(R"({"state":"approved"})").state, MemoryProposalStateName::approved);
  EXPECT_EQ(decodeJSON<MemoryProposalDone>(R"({"state":"gone"})"), MemoryProposalDone{});
  EXPECT_EQ(encodeJSON(MemoryProposalDone{}), "{}");
  EXPECT_EQ(encodeJSON(MemoryProposalDone{.state = MemoryProposalStateName::open}), R"({"state":"open"})");
}

}  // namespace
}  // namespace nimbar::test
