#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <string>

#include "daemon/nimbard/guestlink/shell_slots.h"

namespace nimbar::guestlink {
namespace {

struct Counted {
  int taken = 0, released = 0;
  std::function<void(bool)> callback() {
    return [this](bool t) { ++(t ? taken : released); };
  }
};

std::string failure(auto&& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    return e.message();
  }
  return "";
}

TEST(ShellSlots, TheNinthShellIsRefusedAndIdsAreNeverReused) {
  Counted c;
  ShellSlots<int> slots(ShellLimits::perRun, [](const int&) {}, c.callback());
  std::vector<Slot> got;
  for (int i = 0; i < 8; ++i) got.push_back(slots.take());
  EXPECT_EQ(failure([&] { slots.take(); }),
            "The run has 8 shell terminals open already, the most it may have. Close one first.");
  slots.giveBack(got[3]);
  slots.giveBack(got[3]);  // a second give-back changes nothing
  EXPECT_EQ(c.released, 1);
  const Slot fresh = slots.take();
  for (const Slot& s : got) EXPECT_NE(s, fresh);
  EXPECT_EQ(slots.count(), 8);

  for (std::int64_t limit : {0, -4}) {
    ShellSlots<int> none(limit, [](const int&) {});
    try {
      none.take();
      FAIL();
    } catch (const NimbarError& e) {
      EXPECT_EQ(e.code(), NimbarError::Code::capacity);
      EXPECT_EQ(e.message(), "The run has 0 shell terminals open already, the most it may have. Close one first.");
    }
  }
}

TEST(ShellSlots, CloseAllClosesItemsReleasesEveryPlaceAndStaysClosed) {
  Counted c;
  std::vector<int> closedItems;
  ShellSlots<int> slots(8, [&](const int& i) { closedItems.push_back(i); }, c.callback());
  const Slot a = slots.take(), b = slots.take();
  slots.take();  // taken, never filled
  EXPECT_TRUE(slots.fill(a, 10));
  EXPECT_TRUE(slots.fill(b, 20));
  slots.closeAll();
  EXPECT_EQ(closedItems.size(), 2u);
  EXPECT_EQ(c.released, 3);
  EXPECT_EQ(slots.count(), 0);
  EXPECT_EQ(failure([&] { slots.take(); }), "The run's shell terminals are closed.");
  EXPECT_FALSE(slots.fill(a, 30));
  slots.giveBack(a);  // released by closeAll already
  EXPECT_EQ(c.released, 3);
  EXPECT_EQ(c.taken, 3);
}

struct FakeConnection final : GuestConnection {
  std::atomic<int> closes{0};
  asio::awaitable<std::string> read(std::int64_t) override { co_return std::string(); }
  asio::awaitable<void> write(std::string) override { co_return; }
  void close() noexcept override { ++closes; }
};

TEST(GuestShellConnections, ClosingAnAdmittedConnectionGivesItsPlaceBackOnce) {
  GuestShellConnections shells;
  auto inner = std::make_shared<FakeConnection>();
  auto tracked = shells.admit(shells.take(), inner);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(shells.count(), 1);
  tracked->close();
  tracked->close();
  EXPECT_EQ(inner->closes.load(), 2);  // the inner connection is closed every time
  EXPECT_EQ(shells.count(), 0);

  const Slot s = shells.take();
  auto kept = std::make_shared<FakeConnection>();
  auto keptTracked = shells.admit(shells.take(), kept);
  shells.closeAll();
  EXPECT_EQ(kept->closes.load(), 1);
  auto late = std::make_shared<FakeConnection>();
  EXPECT_FALSE(shells.admit(s, late));
  EXPECT_EQ(late->closes.load(), 1);
  EXPECT_EQ(shells.count(), 0);
}

}  // namespace
}  // namespace nimbar::guestlink
