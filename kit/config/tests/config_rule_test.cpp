#include "kit/config/config_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbar::test {
namespace {

TEST(ConfigRule, KeepsExactlyThePresentMembers) {
  const auto rule = decodeJSON<ConfigRule>(R"({"host":"api.example.com","id":"api","extra":1})");
  EXPECT_EQ(rule, (ConfigRule{.host = "api.example.com", .id = "api"}));
  EXPECT_EQ(encodeJSON(rule), R"({"host":"api.example.com","id":"api"})");

  const auto full = decodeJSON<ConfigRule>(
      R"({"credential":"gh","host":"*.github.com","id":"gh","maxRequestBytes":1048576,"methods":[],)"
      R"("name":"GitHub","paths":["/repos/"],"port":443,"protocol":"tcp","schema":"openai-responses","websocket":false})");
  EXPECT_EQ(full.protocol, ConfigRule::ProtocolValue::tcp);
  EXPECT_EQ(full.methods, std::vector<std::string>{});  // empty list stays present
  EXPECT_EQ(full.websocket, false);
  EXPECT_EQ(decodeJSON<ConfigRule>(encodeJSON(full)), full);
  EXPECT_NE(full, (ConfigRule{full.credential, full.host, full.id, full.maxRequestBytes, std::nullopt, full.name,
                              full.paths, full.port, full.protocol, full.schema, full.websocket}));
}

TEST(ConfigRule, ProtocolTextsAreExact) {
  EXPECT_EQ(enumCases<ConfigRule::ProtocolValue>(),
            (std::array{ConfigRule::ProtocolValue::http, ConfigRule::ProtocolValue::tcp}));
  for (const char* text : {"HTTP", "https", "tcp ", ""}) {
    try {
      (void)decodeJSON<ConfigRule>(std::string(R"({"protocol":")") + text + "\"}");
      ADD_FAILURE() << text;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.failure(), codec::DecodeFailure::dataCorrupted);
      EXPECT_EQ(e.pathText(), "protocol");
      // The description names the enumeration and the refused text.
      EXPECT_NE(std::string(e.what()).find("ConfigRule.ProtocolValue"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("value ") + text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nimbar::test
