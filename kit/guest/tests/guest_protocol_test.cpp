#include "kit/guest/guest_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/guest/tests/refusal.h"

namespace nimbar {
namespace {

using testing::refusal;

TEST(GuestProtocol, AcceptsTheBuiltInWindowAndAdjacentNumbersOtherwise) {
  struct Case {
    std::int64_t guest, current;
    bool accepted;
  };
  const Case cases[] = {
      {6, 8, true},  {7, 8, true},  {8, 8, true},  {5, 8, false}, {9, 8, false}, {0, 8, false}, {-3, 8, false},
      {4, 5, true},  {5, 5, true},  {3, 5, false}, {6, 5, false}, {1, 1, true},  {0, 1, false}, {7, 9, false},
      {8, 9, true},  {9, 9, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GuestProtocol::accepts(c.guest, c.current), c.accepted) << c.guest << " on " << c.current;
}

TEST(GuestProtocol, CheckNamesOlderOrNewerGuest) {
  const std::string older(GuestProtocol::olderGuestMessage), newer(GuestProtocol::newerGuestMessage);
  EXPECT_EQ(refusal([] { GuestProtocol::check(8); }), "");
  EXPECT_EQ(refusal([] { GuestProtocol::check(9); }), newer);
  EXPECT_EQ(refusal([] { GuestProtocol::check(5); }), older);
  EXPECT_EQ(refusal([] { GuestProtocol::check(0); }), older);
  EXPECT_EQ(refusal([] { GuestProtocol::check(-3); }), older);
  EXPECT_EQ(refusal([] { GuestProtocol::check(6, 5); }), newer);
}

TEST(GuestLimits, AcceptsArgumentsWithinBytesAndWithoutControls) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(1024, 'a'), true}, {std::string(1025, 'a'), false}, {"a\tb\nc\rd", true}, {"\x1b[0m", false},
      {"a\x7f", false},               {"\xc2\x85", false},             {"caf\xc3\xa9", true}, {"", true},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestLimits::acceptsArgument(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace nimbar
