#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kit/access/sign_in_way.h"
#include "kit/access/tests/decode_failure.h"
#include "kit/codec/record.h"

namespace nimbar::test {
namespace {

SignInWay claudeWay() {
  return SignInWay{.credential = "anthropic",
                   .id = "oauth",
                   .title = "Claude subscription",
                   .setup = {SignInWaySetup::HostCommand{.argv = {"claude", "setup-token"}, .tokenPrefix = "sk-ant-oat"}},
                   .slot = "anthropic-oauth",
                   .header = "authorization",
                   .format = "Bearer {secret}",
                   .hosts = {"api.anthropic.com"},
                   .state = SignInWayState::storedInOldSlot};
}

TEST(SignInWaySetup, ReadTable) {
  const std::string unknown = "kind: Unknown setup kind.";
  const struct {
    const char* name;
    const char* json;
    std::string failure;  // "" when it reads; else a part of the failure's text
  } cases[] = {
      {"paste with extra keys", R"({"kind":"paste","argv":["x"]})", ""},
      {"without kind", R"({"argv":[]})", "kind"},
      {"kind number", R"({"kind":1})", "kind"},
      {"kind null", R"({"kind":null})", "kind"},
      {"kind Paste", R"({"kind":"Paste"})", unknown},
      {"kind with trailing space", R"({"kind":"paste "})", unknown},
      {"kind other", R"({"kind":"hostcommand","argv":[],"tokenPrefix":"t"})", unknown},
      {"command without tokenPrefix", R"({"kind":"hostCommand","argv":["a"]})", "tokenPrefix"},
      {"command without argv", R"({"kind":"hostCommand","tokenPrefix":"t"})", "argv"},
      {"command with service beside", R"({"kind":"hostCommand","argv":["a"],"tokenPrefix":"t","service":"s"})", ""},
      {"command empty argv", R"({"kind":"hostCommand","argv":[],"tokenPrefix":""})", ""},
      {"command argv of numbers", R"({"kind":"hostCommand","argv":[1],"tokenPrefix":""})", "argv/0"},
      {"keychain with argv for service", R"({"kind":"hostKeychain","argv":["a"],"tokenPrefix":"t"})", "service"},
      {"keychain", R"({"kind":"hostKeychain","service":"Claude Code-credentials","tokenPrefix":"t"})", ""},
      {"not an object", R"("paste")", "Dictionary"},
  };
  for (const auto& c : cases) {
    const std::string failure = decodeFailure<SignInWaySetup>(c.json);
    expectFailure(failure, c.failure, c.name);
  }
}

TEST(SignInWaySetup, WritesExactlyTheCaseKeys) {
  EXPECT_EQ(encodeJSON(decodeJSON<SignInWaySetup>(R"({"kind":"paste","argv":["x"],"service":"s"})")),
            R"({"kind":"paste"})");
  const SignInWaySetup command{SignInWaySetup::HostCommand{.argv = {"a", "b"}, .tokenPrefix = "p"}};
  EXPECT_EQ(encodeJSON(command), R"({"argv":["a","b"],"kind":"hostCommand","tokenPrefix":"p"})");
  const SignInWaySetup keychain{SignInWaySetup::HostKeychain{.service = "s", .tokenPrefix = "p"}};
  EXPECT_EQ(encodeJSON(keychain), R"({"kind":"hostKeychain","service":"s","tokenPrefix":"p"})");
  for (const auto& setup : {command, keychain, SignInWaySetup{}})
    EXPECT_EQ(decodeJSON<SignInWaySetup>(encodeJSON(setup)), setup);
  // Same payload texts under different cases are different set-ups.
  EXPECT_NE((SignInWaySetup{SignInWaySetup::HostKeychain{.service = "s", .tokenPrefix = "p"}}),
            (SignInWaySetup{SignInWaySetup::HostCommand{.argv = {}, .tokenPrefix = "p"}}));
}

TEST(SignInWay, OptionalKeysAndStrictState) {
  SignInWay way = claudeWay();
  const std::string text = encodeJSON(way);
  EXPECT_EQ(text.find("hint"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(decodeJSON<SignInWay>(text), way);

  auto json = parseJSON(text);
  json["note"] = nullptr;
  EXPECT_EQ(fromJSON<SignInWay>(json), way);
  json["state"] = "Stored";
  EXPECT_NE(decodeFailure<SignInWay>(json.dump()), "");
  EXPECT_NE(decodeFailure<SignInWaysReply>(R"({"ways":[)" + json.dump() + "]}"), "");
  json["state"] = "stored";
  json.erase("hosts");
  EXPECT_NE(decodeFailure<SignInWay>(json.dump()), "");

  way.hint = "Uses your Claude plan.";
  way.note = "The stored sign-in could not be read.";
  way.setup = {SignInWaySetup::HostKeychain{.service = "svc", .tokenPrefix = "sk-"}};
  way.hosts.clear();
  EXPECT_NE(encodeJSON(way).find(R"("hosts":[])"), std::string::npos);
  EXPECT_EQ(decodeJSON<SignInWay>(encodeJSON(way)), way);
}

TEST(SignInWays, RequestAndReplyForms) {
  EXPECT_EQ(encodeJSON(decodeJSON<SignInWaysRequest>(R"({"agentId":"claude-code","link":null})")),
            R"({"agentId":"claude-code"})");
  EXPECT_EQ(decodeJSON<SignInWaysRequest>(R"({"agentId":""})"), SignInWaysRequest{});
  EXPECT_NE(decodeFailure<SignInWaysRequest>(R"({"link":"x"})"), "");
  const SignInWaysRequest link{.agentId = "claude-code", .link = "keychain"};
  EXPECT_EQ(decodeJSON<SignInWaysRequest>(encodeJSON(link)), link);

  EXPECT_EQ(encodeJSON(SignInWaysReply{}), R"({"ways":[]})");
  EXPECT_NE(decodeFailure<SignInWaysReply>("{}"), "");
  const SignInWaysReply reply{.ways = {claudeWay()}, .current = "oauth"};
  EXPECT_EQ(decodeJSON<SignInWaysReply>(encodeJSON(reply)), reply);
}

}  // namespace
}  // namespace nimbar::test
