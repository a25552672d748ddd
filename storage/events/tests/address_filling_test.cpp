#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/events/address_filling.h"
#include "storage/events/public_address.h"
#include "storage/events/tests/events_fixture.h"

namespace nimbar::storage {
namespace {

using namespace nimbar::storage::testing;

TEST(PublicAddress, SortsAddressesIntoPublicAndNot) {
  for (const char* yes : {"8.8.8.8", "2606:4700::1", "172.32.0.1", "198.20.0.1", "100.64.0.1", "169.253.1.1",
                          "::ffff:8.8.8.8", "255.255.255.255", "ff02::1", "fec0::1"})
    EXPECT_TRUE(PublicAddress::isPublic(yes)) << yes;
  for (const char* no : {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "198.18.0.1", "198.19.255.255", "0.1.2.3", "::1", "::", "fd00::1", "fc00::1", "fe80::1",
                         "febf::1", "::ffff:10.0.0.1", "localhost", "fe80::1%eth0", "8.8.8.8%1", "", "8.8.8",
                         "8.8.8.8 "})
    EXPECT_FALSE(PublicAddress::isPublic(no)) << no;
  EXPECT_FALSE(PublicAddress::isPublic(std::string_view("8.8.8.8\0x", 9)));
}

class Filling : public EventsTest {
 protected:
  std::vector<Event> fill(const std::vector<Event>& events) {
    return read([&](Connection& c) { return fillingAddresses(c, events); });
  }
  static Event net(const RunID& run, RecordJSON::Object attrs) { return event(run, 1, EventKind::net, object(std::move(attrs))); }
  static std::string addressOf(const Event& e) {
    const RecordJSON* a = e.attrs ? e.attrs->member("address") : nullptr;
    return a && a->asString() ? *a->asString() : "<none>";
  }
};

TEST_F(Filling, PrefersTheOwnPublicAddressThenTheLatestPublicOneOfTheHost) {
  // Run A, host api: own connection 1 private, others public (2 older, 3 newer, 4 dns newest).
  addConnection({kRunA, 1, 10, "tcp", "api", "10.0.0.1"});
  addConnection({kRunA, 2, 20, "tcp", "api", "1.1.1.1"});
  addConnection({kRunA, 3, 30, "tcp", "api", "2.2.2.2"});
  addConnection({kRunA, 4, 40, "dns", "api", "3.3.3.3"});
  addConnection({kRunA, 5, 50, "tcp", "tie", "9.9.9.9"});
  addConnection({kRunA, 6, 50, "tcp", "tie", "5.5.5.5"});
  addConnection({kRunA, 7, 5, "dns", "own-dns", "7.7.7.7"});
  addConnection({kRunA, 8, 5, "tcp", "lonely", "192.168.0.8"});
  addConnection({kRunB, 1, 5, "tcp", "api", "6.6.6.6"});
  const std::vector<Event> events = {
      net(kRunA, {{"connectionId", RecordJSON(1)}, {"host", RecordJSON("api")}}),
      net(kRunA, {{"connectionId", RecordJSON(2)}, {"host", RecordJSON("api")}, {"address", RecordJSON("")}}),
      net(kRunA, {{"connectionId", RecordJSON(50)}, {"host", RecordJSON("tie")}, {"address", RecordJSON(nullptr)}}),
      net(kRunA, {{"connectionId", RecordJSON(7)}, {"host", RecordJSON("own-dns")}, {"address", RecordJSON(3)}}),
      net(kRunA, {{"connectionId", RecordJSON(8)}, {"host", RecordJSON("lonely")}}),
      net(kRunA, {{"connectionId", RecordJSON(3)}}),  // no host: its own connection only
      net(kRunA, {{"connectionId", RecordJSON(99)}, {"host", RecordJSON("nowhere")}}),
      net(kRunB, {{"connectionId", RecordJSON(1)}, {"host", RecordJSON("api")}}),
      net(kRunA, {{"connectionId", RecordJSON(1)}, {"host", RecordJSON("api")}}),
      net(kRunA, {{"connectionId", RecordJSON(1)}, {"address", RecordJSON("4.4.4.4")}}),
  };
  const std::vector<Event> filled = fill(events);
  ASSERT_EQ(filled.size(), events.size());
  const std::vector<std::string> expected = {"2.2.2.2", "1.1.1.1", "5.5.5.5",     "7.7.7.7", "192.168.0.8",
                                             "2.2.2.2", "<none>",  "6.6.6.6",     "2.2.2.2", "4.4.4.4"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(addressOf(filled[i]), expected[i]) << i;
    EXPECT_EQ(filled[i].id, events[i].id);
  }
  EXPECT_EQ(filled[9], events[9]);
  EXPECT_EQ(filled[6], events[6]);
  // Other members stay.
  EXPECT_EQ(*filled[0].attrs->member("host"), RecordJSON("api"));
}

TEST_F(Filling, EventsThatNameNoUsableConnectionAreLeftAloneWithoutAQuery) {
  addConnection({kRunA, 3, 10, "tcp", "api", "8.8.8.8"});
  const std::vector<Event> events = {
      net(kRunA, {{"connectionId", RecordJSON(-3)}, {"host", RecordJSON("api")}}),
      net(kRunA, {{"connectionId", RecordJSON(3.0)}, {"host", RecordJSON("api")}}),
      net(kRunA, {{"connectionId", RecordJSON("3")}, {"host", RecordJSON("api")}}),
      event(kRunA, 1, EventKind::net),
      event(kRunA, 1, EventKind::net, RecordJSON(RecordJSON::Array{RecordJSON(3)})),
      net(kRunA, {{"connectionId", RecordJSON(3)}, {"address", RecordJSON("10.9.9.9")}}),
  };
  const auto [filled, statements] = read([&](Connection& c) {
    const std::size_t before = c.cachedStatementCount();
    auto out = fillingAddresses(c, events);
    return std::make_pair(out, c.cachedStatementCount() - before);
  });
  EXPECT_EQ(filled, events);
  EXPECT_EQ(statements, 0u);
  for (const Event& e : events) EXPECT_FALSE(AddressFilling::missingAddressConnection(e));
  EXPECT_EQ(AddressFilling::missingAddressConnection(net(kRunA, {{"connectionId", RecordJSON(0)}})), 0);
}

}  // namespace
}  // namespace nimbar::storage
