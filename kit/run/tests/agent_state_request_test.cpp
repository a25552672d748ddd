#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/agent_state_request.h"

namespace nimbar {
namespace {

namespace R = AgentStateRequests;

TEST(AgentStateRequest, WireForm) {
  const Frame f = R::frame(AgentStateRequest::collectState);
  EXPECT_EQ(f.type(), MessageFrameType::json);
  EXPECT_EQ(f.payloadText(), R"({"type":"collectState"})");
  EXPECT_EQ(R::payload(AgentStateRequest::restoreState), R"({"type":"restoreState"})");
  for (AgentStateRequest r : enumCases<AgentStateRequest>()) EXPECT_EQ(R::decode(R::payload(r)), r);
  EXPECT_FALSE(enumFrom<AgentStateRequest>("stateRestored"));
}

TEST(AgentStateRequest, DecodeRefusals) {
  const std::string ctx = "Refused a vsock message (control, host to guest): ";
  struct Case {
    std::string payload;
    std::string want;  // a prefix where the parser words the detail itself
  };
  const std::vector<Case> cases = {
      {R"({"type":"CollectState"})", ctx + "unknown message type \"CollectState\"."},
      {R"({"type":"restoreState","force":true})", "Refused a vsock message (restoreState): unknown field \"force\"."},
      {R"(["collectState"])", ctx + "the message is "},
      {R"({"kind":"collectState"})", ctx + "the message has no \"type\"."},
  };
  for (const auto& c : cases) {
    try {
      R::decode(c.payload);
      ADD_FAILURE() << c.payload;
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
      EXPECT_TRUE(e.message().starts_with(c.want)) << e.message();
    }
  }
}

}  // namespace
}  // namespace nimbar
