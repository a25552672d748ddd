#include <gtest/gtest.h>

#include "kit/codec/record_json.h"
#include "kit/config/config_store_records.h"

namespace nimbar {
namespace {

TEST(ConfigStoreRecords, RoundTripAndRequireEveryKey) {
  const ConfigFileText read{"/h/.nimbar-preview/config.yaml", ConfigKind::global, true, "a: 1\n",
                            std::string(64, 'a'), {Diagnostic("/f", 1, 2, "a", "bad")}};
  const auto json = toJSON(read);
  EXPECT_EQ(json.at("kind"), "Global");
  EXPECT_EQ(fromJSON<ConfigFileText>(json), read);
  auto lacking = json;
  lacking.erase("diagnostics");
  EXPECT_ANY_THROW(fromJSON<ConfigFileText>(lacking));
  auto lowerKind = json;
  lowerKind["kind"] = "global";
  EXPECT_ANY_THROW(fromJSON<ConfigFileText>(lowerKind));
  auto extra = json;
  extra["later"] = 1;
  EXPECT_EQ(fromJSON<ConfigFileText>(extra), read);

  const ConfigFileText absent{"/p", ConfigKind::project, false, "", "", {}};
  EXPECT_TRUE(toJSON(absent).at("diagnostics").is_array());
  EXPECT_EQ(fromJSON<ConfigFileText>(toJSON(absent)), absent);

  const ConfigSaveResult saved{"/p", std::string(64, 'b')};
  EXPECT_EQ(fromJSON<ConfigSaveResult>(toJSON(saved)), saved);
  EXPECT_NE(saved, (ConfigSaveResult{"/p", std::string(64, 'B')}));

  EXPECT_EQ(configConflictChoice("Reload"), ConfigConflictChoice::reload);
  EXPECT_EQ(configConflictChoice("reload"), std::nullopt);
  EXPECT_EQ(configConflictChoice("Overwrite "), std::nullopt);
  EXPECT_EQ(rawText(ConfigConflictChoice::overwrite), "Overwrite");
}

}  // namespace
}  // namespace nimbar
