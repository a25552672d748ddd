#include "platform/qemu/qmp_message.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbar::platform {
namespace {

TEST(QmpMessage, ReadsTheFourKindsAndOnlyTheFieldsItUses) {
  QmpLineReader reader;
  reader.feed("{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n{\"return\": {\"status\": \"running\"}, \"id\": 7}\n");
  reader.feed("{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}, \"id\": 8}\n\n");
  reader.feed("{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": true, \"reason\": \"guest-shutdown\"}, \"timestamp\": {}}\n");
  reader.feed("{\"event\": \"VSERPORT_CHANGE\", \"data\": {\"id\": \"guestlink\", \"open\": false}}\n{\"ret");
  auto greeting = reader.next();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->kind, QmpMessage::Kind::greeting);
  auto ret = reader.next();
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->kind, QmpMessage::Kind::ret);
  EXPECT_EQ(ret->id, 7u);
  EXPECT_EQ(ret->returnJSON, "{\"status\":\"running\"}");
  auto error = reader.next();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, QmpMessage::Kind::error);
  EXPECT_EQ(error->id, 8u);
  EXPECT_EQ(error->errorText, "no");
  auto shutdown = reader.next();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->event, "SHUTDOWN");
  EXPECT_EQ(shutdown->guest, true);
  EXPECT_EQ(shutdown->reason, "guest-shutdown");
  auto port = reader.next();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->portID, "guestlink");
  EXPECT_EQ(port->open, false);
  EXPECT_FALSE(reader.next());  // the cut line waits for its rest
  reader.feed("urn\": {}, \"id\": 9}\n");
  auto rest = reader.next();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->id, 9u);
}

TEST(QmpMessage, RefusesWhatIsNoMessage) {
  const char* lines[] = {
      "not json",
      "[1, 2]",
      "{\"neither\": 1}",
      "{\"error\": \"text\"}",
      "{\"event\": 5}",
      "{\"event\": \"SHUTDOWN\", \"data\": {\"guest\": \"yes\"}}",
      "{\"event\": \"VSERPORT_CHANGE\", \"data\": {\"id\": 1}}",
      "{\"return\": \"\xff\"}",
  };
  for (const char* line : lines) {
    QmpLineReader reader;
    reader.feed(std::string(line) + "\n");
    EXPECT_THROW(reader.next(), QmpProtocolError) << line;
  }
  QmpLineReader deep;
  deep.feed("{\"return\": " + std::string(100, '[') + std::string(100, ']') + "}\n");
  EXPECT_THROW(deep.next(), QmpProtocolError);
}

TEST(QmpMessage, BoundsTheLineLength) {
  QmpLineReader reader(64);
  reader.feed(std::string(60, ' '));
  EXPECT_FALSE(reader.next());
  reader.feed(std::string(10, ' '));
  EXPECT_THROW(reader.next(), QmpProtocolError);
}

TEST(QmpMessage, CommandLines) {
  EXPECT_EQ(qmpCommandLine("cont", 3), "{\"execute\":\"cont\",\"id\":3}\n");
  EXPECT_EQ(qmpCommandLine("query-block", 4, "{\"flat\": true}"),
            "{\"arguments\":{\"flat\":true},\"execute\":\"query-block\",\"id\":4}\n");
}

}  // namespace
}  // namespace nimbar::platform
