#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/memory/memory_link.h"
#include "kit/memory/tests/memory_test_support.h"

namespace nimbar::test {
namespace {

using Member = MemoryLinkMemberRow;

std::vector<Member> membersOf(int count) {
  std::vector<Member> out;
  for (int i = 0; i < count; ++i) out.push_back({.projectRoot = "/p" + std::to_string(i % 2), .agentId = "a" + std::to_string(i)});
  return out;
}

TEST(SetMemoryLinkRequest, ValidateTable) {
  const std::string shareRefused =
      "shareRefused: A link between projects shares memory between them. Confirm every project it names.";
  const Member a{.projectRoot = "/A", .agentId = "claude-code"};
  const Member b{.projectRoot = "/B", .agentId = "codex"};
  const std::vector<std::string> bothConfirmed{"/A", "/B"};
  const struct {
    const char* name;
    SetMemoryLinkRequest request;
    std::string result;
  } cases[] = {
      {"one project, two agents, none confirmed", {.members = {a, {.projectRoot = "/A", .agentId = "codex"}}}, ""},
      {"one member", {.members = {a}}, kNotValid},
      {"16 members over two projects", {.members = membersOf(16), .confirmedProjects = {"/p0", "/p1"}}, ""},
      {"17 members", {.members = membersOf(17), .confirmedProjects = {"/p0", "/p1"}}, kNotValid},
      {"member twice", {.members = {a, a}}, kNotValid},
      {"member twice in other normal form",
       {.members = {{.projectRoot = "/caf\xC3\xA9", .agentId = "x"}, {.projectRoot = "/cafe\xCC\x81", .agentId = "x"}}},
       kNotValid},
      {"* and a named agent of one project", {.members = {a, {.projectRoot = "/A", .agentId = "*"}}}, ""},
      {"removal without link id", {}, kNotValid},
      {"removal", {.linkId = kLinkId}, ""},
      {"removal with 17 confirmed", {.linkId = kLinkId, .confirmedProjects = std::vector<std::string>(17, "/A")}, kNotValid},
      {"link id not a ULID", {.linkId = "mlink_notaulid", .members = {a, b}, .confirmedProjects = bothConfirmed}, kNotValid},
      {"link id of proposals", {.linkId = kProposalId, .members = {a, b}, .confirmedProjects = bothConfirmed}, kNotValid},
      {"link id lower-case ULID", {.linkId = "mlink_01arz3ndektsv4rrffq69g5fav"}, ""},
      {"link id capital prefix", {.linkId = "MLINK_" + std::string(kULID)}, kNotValid},
      {"two projects confirmed with repeats", {.members = {a, b}, .confirmedProjects = {"/B", "/A", "/A"}}, ""},
      {"two projects, one confirmed", {.members = {a, b}, .confirmedProjects = {"/A"}}, shareRefused},
      {"two projects, three confirmed", {.members = {a, b}, .confirmedProjects = {"/A", "/B", "/C"}}, shareRefused},
      {"two projects, confirmed in other normal form",
       {.members = {{.projectRoot = "/caf\xC3\xA9", .agentId = "x"}, b}, .confirmedProjects = {"/cafe\xCC\x81", "/B"}}, ""},
      {"relative root before confirmation", {.members = {a, {.projectRoot = "B", .agentId = "codex"}}}, kNotValid},
      {"capital agent before confirmation", {.members = {a, {.projectRoot = "/B", .agentId = "Codex"}}}, kNotValid},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { c.request.validate(); }), c.result) << c.name;
}

TEST(SetMemoryLinkRequest, WireForm) {
  const SetMemoryLinkRequest create{.members = {{.projectRoot = "/A", .agentId = "*"}}, .confirmedProjects = {}};
  EXPECT_EQ(encodeJSON(create), R"({"confirmedProjects":[],"members":[{"agentId":"*","projectRoot":"/A"}]})");
  EXPECT_EQ(decodeJSON<SetMemoryLinkRequest>(encodeJSON(create)), create);
  const SetMemoryLinkRequest replace{.linkId = kLinkId, .members = membersOf(2), .confirmedProjects = {"/p0", "/p1"}};
  EXPECT_EQ(decodeJSON<SetMemoryLinkRequest>(encodeJSON(replace)), replace);
  EXPECT_NE(decodeFailure<SetMemoryLinkRequest>(R"({"confirmedProjects":[]})"), "");
  EXPECT_NE(decodeFailure<SetMemoryLinkRequest>(R"({"members":[]})"), "");
  EXPECT_NE(decodeFailure<SetMemoryLinkRequest>(R"({"members":null,"confirmedProjects":[]})"), "");
  EXPECT_NE(decodeFailure<SetMemoryLinkRequest>(R"({"members":[{"projectRoot":"/A"}],"confirmedProjects":[]})"), "");
}

TEST(MemoryLinkMemberRow, CanonicalEqualityAndHash) {
  const Member composed{.projectRoot = "/caf\xC3\xA9", .agentId = "a"};
  const Member decomposed{.projectRoot = "/cafe\xCC\x81", .agentId = "a"};
  EXPECT_EQ(composed, decomposed);
  EXPECT_NE(composed, (Member{.projectRoot = "/cafe", .agentId = "a"}));
  const std::unordered_set<Member> set{composed, decomposed};
  EXPECT_EQ(set.size(), 1U);
  EXPECT_EQ(Member::allAgents, "*");

  // Records holding canonically equal texts hash alike through the shared record hash too.
  const SetMemoryLinkRequest a{.linkId = std::nullopt, .members = {composed}, .confirmedProjects = {"/caf\xC3\xA9"}};
  const SetMemoryLinkRequest b{.linkId = std::nullopt, .members = {decomposed}, .confirmedProjects = {"/cafe\xCC\x81"}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(RecordHash{}(a), RecordHash{}(b));
  EXPECT_EQ(RecordHash{}(MemoryLinkRow{.id = "x", .members = {composed}}),
            RecordHash{}(MemoryLinkRow{.id = "x", .members = {decomposed}}));
}

TEST(MemoryLinkRow, ReadTable) {
  const std::string id = R"("id":")" + kLinkId + "\"";
  const std::string invalid = "id: The memory link is not valid.";
  const std::string member = R"({"projectRoot":"/A","agentId":"a"})";
  const std::string file = R"({"path":"notes.md","sizeBytes":3})";
  const struct {
    const char* name;
    std::string json;
    std::string failure;
  } cases[] = {
      {"only id", "{" + id + "}", ""},
      {"without id", R"({"members":[]})", "id"},
      {"id of proposals", R"({"id":")" + kProposalId + "\"}", invalid},
      {"one member", "{" + id + R"(,"members":[)" + member + "]}", ""},
      {"same member twice", "{" + id + R"(,"members":)" + repeated(member, 2) + "}", ""},
      {"16 members", "{" + id + R"(,"members":)" + repeated(member, 16) + "}", ""},
      {"17 members", "{" + id + R"(,"members":)" + repeated(member, 17) + "}", invalid},
      {"256 files", "{" + id + R"(,"notebook":)" + repeated(file, 256) + "}", ""},
      {"257 files", "{" + id + R"(,"notebook":)" + repeated(file, 257) + "}", invalid},
      {"dot file", "{" + id + R"(,"notebook":[{"path":".notes.md","sizeBytes":1}]})", invalid},
      {"not markdown", "{" + id + R"(,"notebook":[{"path":"notes.txt","sizeBytes":1}]})", invalid},
      {"member agent number", "{" + id + R"(,"members":[{"projectRoot":"/A","agentId":1}]})", "agentId"},
  };
  for (const auto& c : cases) expectFailure(decodeFailure<MemoryLinkRow>(c.json), c.failure, c.name);
  const auto row = decodeJSON<MemoryLinkRow>("{" + id + "}");
  EXPECT_EQ(row, (MemoryLinkRow{.id = kLinkId}));
  EXPECT_EQ(encodeJSON(row), R"({"createdAt":0,)" + id + R"(,"members":[],"notebook":[]})");
}

TEST(MemoryLinksReply, LimitAndEmptyForms) {
  const std::string row = R"({"id":")" + kLinkId + "\"}";
  EXPECT_EQ(decodeFailure<MemoryLinksReply>(R"({"links":)" + repeated(row, 256) + "}"), "");
  expectFailure(decodeFailure<MemoryLinksReply>(R"({"links":)" + repeated(row, 257) + "}"),
                "links: Too many memory links.", "257 links");
  expectFailure(decodeFailure<MemoryLinksReply>(R"({"links":[{"id":"x"}]})"), "links/0/id: The memory link is not valid.",
                "bad row");
  EXPECT_EQ(decodeJSON<MemoryLinksReply>("{}"), MemoryLinksReply{});
  const MemoryLinksReply reply{.links = {{.id = kLinkId, .members = membersOf(2), .notebook = {{"a.md", 4}}, .createdAt = 7}}};
  EXPECT_EQ(decodeJSON<MemoryLinksReply>(encodeJSON(reply)), reply);
}

TEST(MemoryLinkMessages, EmptyForms) {
  EXPECT_EQ(encodeJSON(MemoryLinksRequest{}), "{}");
  for (const char* any : {"{}", "null", "[]", R"({"x":1})", "\"t\""})
    EXPECT_EQ(decodeFailure<MemoryLinksRequest>(any), "") << any;
  EXPECT_EQ(encodeJSON(MemoryLinkDone{}), "{}");
  EXPECT_EQ(decodeJSON<MemoryLinkDone>(R"({"linkId":null})"), MemoryLinkDone{});
  const MemoryLinkDone done{.linkId = kLinkId};
  EXPECT_EQ(decodeJSON<MemoryLinkDone>(encodeJSON(done)), done);
}

}  // namespace
}  // namespace nimbar::test
