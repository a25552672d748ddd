#include "kit/guest/guest_event_message.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/codec/base64.h"
#include "kit/guest/tests/refusal.h"

namespace nimbar {
namespace {

using testing::refusal;

std::string msg(std::string_view context, std::string_view detail) {
  return "Refused a vsock message (" + std::string(context) + "): " + std::string(detail) + ".";
}

std::string event(std::string_view sequence, std::string_view index, std::string_view stream, std::string_view data,
                  std::string_view extra = "") {
  return R"({"type":"stepOutput","sequence":)" + std::string(sequence) + R"(,"index":)" + std::string(index) +
         R"(,"stream":)" + std::string(stream) + R"(,"data":")" + std::string(data) + "\"" + std::string(extra) + "}";
}

TEST(GuestEventMessage, DecodesOrRefusesPayloads) {
  const std::string full = base64Encode(std::string(65536, 'x'));
  ASSERT_EQ(full.size(), 87384u);
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {event("1", "0", "\"stdout\"", "aGk="), ""},
      {event("0", "0", "\"stdout\"", "aGk="), msg("events, guest to host, stepOutput", "\"sequence\" is 0, outside 1 to 9007199254740991")},
      {event("1", "9999", "\"stderr\"", "aGk="), ""},
      {event("1", "10000", "\"stderr\"", "aGk="), msg("events, guest to host, stepOutput", "\"index\" is 10000, outside 0 to 9999")},
      {event("1", "-1", "\"stderr\"", "aGk="), msg("events, guest to host, stepOutput", "\"index\" is -1, outside 0 to 9999")},
      {event("1", "0", "\"stdout\"", full), ""},
      {event("1", "0", "\"stdout\"", full + "AAAA"), msg("stepOutput", "\"data\" is longer than 87384 characters")},
      {event("1", "0", "\"stdout\"", ""), msg("events, guest to host, stepOutput", "\"data\" is 0 bytes, outside 1 to 65536")},
      {event("1", "0", "\"stdout\"", "aGk"), msg("stepOutput", "\"data\" is not canonical base64")},
      {event("1", "0", "\"stdout\"", "aGl="), msg("stepOutput", "\"data\" is not canonical base64")},
      {event("1", "0", "\"stdout\"", "-_8="), msg("stepOutput", "\"data\" is not canonical base64")},
      {event("1", "0", "\"stdin\"", "aGk="), msg("stepOutput", "unknown stream \"stdin\"")},
      {event("1", "0", "1", "aGk="), msg("stepOutput", "\"stream\" is a number, not a string")},
      {event("\"1\"", "0", "\"stdout\"", "aGk="), msg("stepOutput", "\"sequence\" is a string, not a number")},
      {event("1", "0", "\"stdout\"", "aGk=", ",\"time\":1"), msg("stepOutput", "unknown field \"time\"")},
      {R"({"type":"stepOutput","sequence":1,"time":1})", msg("stepOutput", "unknown field \"time\"")},
      {R"({"type":"stepOutput","sequence":1})", msg("stepOutput", "missing field \"data\"")},
      {R"({"type":"ack","sequence":1})", msg("events, guest to host", "unknown message type \"ack\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { GuestEventMessage::decode(c.payload); }), c.error) << c.payload.substr(0, 200);
}

TEST(GuestEventMessage, EncodesCanonicallyAndReadsBack) {
  const GuestEventMessage m{7, StepOutput{3, StepOutputStream::stderr, toBytes("hi")}};
  EXPECT_EQ(m.payload(), R"({"data":"aGk=","index":3,"sequence":7,"stream":"stderr","type":"stepOutput"})");
  EXPECT_EQ(GuestEventMessage::decode(m.payload()), m);
  EXPECT_EQ(GuestEventMessage::decode(m.frame()), m);
  const GuestEventMessage empty{1, StepOutput{0, StepOutputStream::stdout, {}}};
  EXPECT_EQ(refusal([&] { (void)empty.payload(); }),
            msg("events, guest to host, stepOutput", "\"data\" is 0 bytes, outside 1 to 65536"));
}

TEST(EventAcknowledgement, DecodesEncodesAndRefuses) {
  EXPECT_EQ(EventAcknowledgement{64}.payload(), R"({"sequence":64,"type":"ack"})");
  EXPECT_EQ(EventAcknowledgement{64}.payload().size(), 28u);
  EXPECT_EQ(EventAcknowledgement::decode(R"({"type":"ack","sequence":0})"), EventAcknowledgement{0});
  EXPECT_EQ(refusal([] { EventAcknowledgement::decode(R"({"type":"stepOutput","sequence":0})"); }),
            msg("events, host to guest", "unknown message type \"stepOutput\""));
  EXPECT_EQ(refusal([] { EventAcknowledgement::decode(R"({"type":"ack","sequence":-1})"); }),
            msg("events, host to guest, ack", "\"sequence\" is -1, outside 0 to 9007199254740991"));
  EXPECT_EQ(refusal([] { EventAcknowledgement::decode(R"({"type":"ack","sequence":"1"})"); }),
            msg("ack", "\"sequence\" is a string, not a number"));
}

}  // namespace
}  // namespace nimbar
