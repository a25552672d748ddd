#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "kit/access/mcp_server.h"
#include "kit/access/tests/decode_failure.h"
#include "kit/codec/record.h"

namespace nimbar::test {
namespace {

std::string rowJSON(const std::string& extra) { return R"({"name":"db","source":"claude-user")" + extra + "}"; }

std::string listOf(const std::string& element, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

bool refusedNotValid(const std::function<void()>& check) {
  try {
    check();
    return false;
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    EXPECT_EQ(e.message(), "The MCP request is not valid.");
    return true;
  }
}

TEST(McpLimits, DerivedValues) {
  EXPECT_EQ(McpLimits::maxRows, 96);
  EXPECT_EQ(McpLimits::maxHosts, 32);
  EXPECT_EQ(McpLimits::maxNotes, 104);
}

TEST(McpRequests, ValidateTable) {
  const std::string root1024 = "/" + std::string(1023, 'a');
  const std::string name64 = std::string(31, 'a') + "-_" + std::string(31, '9');
  const struct {
    const char* name;
    bool refused;
    std::function<void()> check;
  } cases[] = {
      {"listing without root", false, [] { McpServersRequest{}.validate(); }},
      {"listing with empty root", true, [] { McpServersRequest{.projectRoot = ""}.validate(); }},
      {"listing with relative root", true, [] { McpServersRequest{.projectRoot = "p/q"}.validate(); }},
      {"listing root of 1024 bytes", false, [&] { McpServersRequest{.projectRoot = root1024}.validate(); }},
      {"listing root of 1025 bytes", true, [&] { McpServersRequest{.projectRoot = root1024 + "b"}.validate(); }},
      {"listing root with NUL", true,
       [] { McpServersRequest{.projectRoot = std::string("/a\0b", 4)}.validate(); }},
      {"way with 64-byte name, no root", false, [&] { SetMcpServerWayRequest{.name = name64}.validate(); }},
      {"way with 65-byte name", true, [&] { SetMcpServerWayRequest{.name = name64 + "x"}.validate(); }},
      {"way with space in name", true, [] { SetMcpServerWayRequest{.name = "my db"}.validate(); }},
      {"way with empty name", true, [] { SetMcpServerWayRequest{.name = ""}.validate(); }},
      {"way with relative root", true,
       [] { SetMcpServerWayRequest{.name = "db", .projectRoot = "rel"}.validate(); }},
      {"way with absolute root", false,
       [] { SetMcpServerWayRequest{.name = "db", .way = McpWay::copy, .projectRoot = "/p"}.validate(); }},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedNotValid(c.check), c.refused) << c.name;
}

TEST(McpServerRow, DecodeTable) {
  const std::string host = R"("api.example.com")";
  const std::string rowError = "name: The MCP server row is not valid.";
  const struct {
    const char* name;
    std::string json;
    std::string failure;  // "" when it reads; else a part of the failure's text
  } cases[] = {
      {"minimal", rowJSON(""), ""},
      {"unknown transport text", rowJSON(R"(,"transport":"websocket")"), ""},
      {"transport number", rowJSON(R"(,"transport":3)"), "transport"},
      {"unknown way text", rowJSON(R"(,"way":"Copy")"), ""},
      {"way boolean", rowJSON(R"(,"way":true)"), "way"},
      {"unknown source", R"({"name":"db","source":"user"})", "source"},
      {"without name", R"({"source":"project"})", "name"},
      {"without source", R"({"name":"db"})", "source"},
      {"null hosts and secret", rowJSON(R"(,"hosts":null,"hasSecret":null)"), ""},
      {"32 hosts", rowJSON(R"(,"hosts":)" + listOf(host, 32)), ""},
      {"33 hosts", rowJSON(R"(,"hosts":)" + listOf(host, 33)), rowError},
      {"host with trailing dot", rowJSON(R"(,"hosts":["api.example.com."])"), rowError},
      {"wildcard host", rowJSON(R"(,"hosts":["*.example.com"])"), ""},
      {"name with a space", R"({"name":"my db","source":"project"})", rowError},
      {"hosts of numbers", rowJSON(R"(,"hosts":[1])"), "hosts/0"},
      {"not an object", "[]", "Dictionary"},
  };
  for (const auto& c : cases) {
    const std::string failure = decodeFailure<McpServerRow>(c.json);
    expectFailure(failure, c.failure, c.name);
  }
}

TEST(McpServerRow, UnknownTextsReadAsNoneAndAreNotWritten) {
  const auto row = decodeJSON<McpServerRow>(rowJSON(R"(,"transport":"grpc","way":"on","extra":1)"));
  EXPECT_EQ(row, (McpServerRow{.name = "db", .source = McpServerSource::claudeUser}));
  EXPECT_EQ(encodeJSON(row), R"({"hasSecret":false,"hosts":[],"name":"db","source":"claude-user"})");
  const McpServerRow full{.name = "db", .source = McpServerSource::codexUser, .transport = McpTransport::sse,
                          .way = McpWay::connect, .hosts = {"a.example"}, .hasSecret = true};
  EXPECT_EQ(decodeJSON<McpServerRow>(encodeJSON(full)), full);
}

TEST(McpServerRow, IdsOfSameNameDiffer) {
  const McpServerRow project{.name = "db", .source = McpServerSource::project};
  const McpServerRow codex{.name = "db", .source = McpServerSource::codexUser};
  EXPECT_EQ(project.id(), "project/db");
  EXPECT_EQ(codex.id(), "codex-user/db");
  const auto reply = decodeJSON<McpServersReply>(R"({"servers":[)" + encodeJSON(project) + "," + encodeJSON(codex) + "]}");
  EXPECT_EQ(reply.servers, (std::vector<McpServerRow>{project, codex}));
}

TEST(McpServersReply, LimitTable) {
  const std::string row = rowJSON("");
  const std::string tooMany = "servers: Too many MCP server rows.";
  const struct {
    const char* name;
    std::string json;
    std::string failure;
  } cases[] = {
      {"96 rows", R"({"servers":)" + listOf(row, 96) + "}", ""},
      {"97 rows", R"({"servers":)" + listOf(row, 97) + "}", tooMany},
      {"104 notes", R"({"servers":[],"notes":)" + listOf(R"("n")", 104) + "}", ""},
      {"105 notes", R"({"notes":)" + listOf(R"("n")", 105) + "}", tooMany},
      {"512-byte note", R"({"notes":[")" + std::string(512, 'n') + R"("]})", ""},
      {"513-byte note", R"({"notes":[")" + std::string(513, 'n') + R"("]})", tooMany},
      {"one bad row", R"({"servers":[)" + row + R"(,{"name":"","source":"project"}]})",
       "servers/1/name: The MCP server row is not valid."},
      {"empty object", "{}", ""},
      {"null lists", R"({"servers":null,"notes":null})", ""},
  };
  for (const auto& c : cases) {
    const std::string failure = decodeFailure<McpServersReply>(c.json);
    expectFailure(failure, c.failure, c.name);
  }
}

TEST(McpRequests, WireForms) {
  EXPECT_EQ(encodeJSON(McpServersRequest{}), "{}");
  EXPECT_EQ(encodeJSON(McpServersReply{}), R"({"notes":[],"servers":[]})");
  EXPECT_EQ(encodeJSON(SetMcpServerWayRequest{.name = "db", .way = McpWay::copy}), R"({"name":"db","way":"copy"})");
  const SetMcpServerWayRequest way{.name = "db", .way = McpWay::connect, .projectRoot = "/p"};
  EXPECT_EQ(decodeJSON<SetMcpServerWayRequest>(encodeJSON(way)), way);
  EXPECT_NE(decodeFailure<SetMcpServerWayRequest>(R"({"name":"db","way":"on"})"), "");
  EXPECT_NE(decodeFailure<SetMcpServerWayRequest>(R"({"name":"db"})"), "");
  EXPECT_EQ(decodeJSON<McpServersRequest>(R"({"projectRoot":null})"), McpServersRequest{});
  EXPECT_EQ(encodeJSON(McpServerWayDone{}), "{}");
  for (const char* any : {"{}", "null", "[1]", R"({"x":1})", "7"})
    EXPECT_EQ(decodeFailure<McpServerWayDone>(any), "") << any;
}

}  // namespace
}  // namespace nimbar::test
