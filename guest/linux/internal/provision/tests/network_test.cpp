#include "guest/linux/internal/provision/network.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::provision {
namespace {

using run::testing::TempRoot;

constexpr const char* kTitle =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(RouteTable, FindsAnUpDefaultRoute) {
  struct Case {
    const char* name;
    std::string table;
    bool want;
  } cases[] = {
      {"default up", std::string(kTitle) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"flags 0001", std::string(kTitle) + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"flags lower-case odd", std::string(kTitle) + "eth0\t00000000\t00000000\t000b\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"default down", std::string(kTitle) + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"only a subnet", std::string(kTitle) + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
      {"default with a mask", std::string(kTitle) + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
      {"seven fields", std::string(kTitle) + "eth0\t00000000\t00000000\t0001\t0\t0\t00000000\n", false},
      {"the title line never counts", "eth0 00000000 00000000 0001 0 0 0 00000000\n", false},
      {"no line end", std::string(kTitle) + "eth0 00000000 0 0003 0 0 0 00000000", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(routeTableHasDefault(c.table), c.want) << c.name;
}

TEST(NetworkWait, ReturnsAtOnceWithARouteAndNamesTheTimeoutWithout) {
  TempRoot root;
  root.write("proc/net/route", std::string(kTitle) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  EXPECT_TRUE((Network{root.path(), std::chrono::milliseconds(50), {}}.Wait(task::Context())));

  TempRoot none;
  none.write("proc/net/route", kTitle);
  auto waited = Network{none.path(), std::chrono::milliseconds(60), std::chrono::milliseconds(10)}.Wait(task::Context());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "provision: no default route after 60ms");

  // A context that has ended gives up at once, naming the default timeout.
  task::Context stopped;
  stopped.stop();
  auto gaveUp = Network{none.path(), {}, {}}.Wait(stopped);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().text(), "provision: no default route after 20s");
  EXPECT_FALSE((Network{none.path() + "/missing", {}, {}}.hasDefaultRoute()));
}

TEST(NetworkWait, ARouteThatComesUpIsSeenAtTheNextTick) {
  TempRoot root;
  root.write("proc/net/route", kTitle);
  result::Status waited = result::Error("not done");
  std::thread waiter([&] {
    waited = Network{root.path(), std::chrono::seconds(10), std::chrono::milliseconds(5)}.Wait(task::Context());
  });
  // Replaced whole, as the kernel's table never reads half-written.
  root.write("proc/net/route.new", std::string(kTitle) + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n");
  std::filesystem::rename(root / "proc/net/route.new", root / "proc/net/route");
  waiter.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace nimbar::guest::provision
