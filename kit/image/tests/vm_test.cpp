#include "kit/image/vm.h"

#include <gtest/gtest.h>

#include "kit/codec/testing.h"

#include <functional>
#include <limits>

namespace nimbar::test {
namespace {

const std::string kRun = "run_01J00000000000000000000000";

bool decodes(std::string_view text) { return codec::testing::decodes<VM>(text); }

TEST(VMRecord, MinimalEncodingAndProfileNull) {
  VM vm{.id = VMID("vm-001"), .createdAt = 5};
  EXPECT_EQ(encodeJSON(vm), R"({"createdAt":5,"guest":"linux","id":"vm-001","kind":"run","state":"booting"})");
  EXPECT_EQ(decodeJSON<VM>(encodeJSON(vm)), vm);
  VM nullProfile = vm;
  nullProfile.profile = RecordJSON(nullptr);
  EXPECT_NE(encodeJSON(nullProfile).find(R"("profile":null)"), std::string::npos);
  EXPECT_EQ(decodeJSON<VM>(encodeJSON(nullProfile)), vm);
  VM later = vm;
  later.deleteAfter = 9;
  EXPECT_NE(later, vm);
}

TEST(VMRecord, DecodeTable) {
  const std::string base = R"("id":"anything","guest":"linux","createdAt":1)";
  const struct {
    std::string name;
    std::string json;
    bool ok;
  } cases[] = {
      {"warm kind and state", "{" + base + R"(,"kind":"warm","state":"warm"})", true},
      {"buildId unchecked", "{" + base + R"(,"kind":"build","state":"running","buildId":"anything"})", true},
      {"runId checked", "{" + base + R"(,"kind":"run","state":"running","runId":"anything"})", false},
      {"runId good", "{" + base + R"(,"kind":"run","state":"running","runId":")" + kRun + "\"}", true},
      {"imageId golden", "{" + base + R"(,"kind":"build","state":"stopped","imageId":"cimg_01J00000000000000000000000"})", true},
      {"imageId of a build", "{" + base + R"(,"kind":"build","state":"stopped","imageId":"build_01J00000000000000000000000"})", false},
      {"time of 1.5", R"({"id":"vm-1","guest":"linux","createdAt":1.5,"kind":"run","state":"booting"})", false},
      {"without createdAt", R"({"id":"vm-1","guest":"linux","kind":"run","state":"booting"})", false},
      {"state Running", "{" + base + R"(,"kind":"run","state":"Running"})", false},
      {"id a number", R"({"id":1,"guest":"linux","createdAt":1,"kind":"run","state":"booting"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(c.json), c.ok) << c.name;
}

TEST(VMMovesTest, LifeTable) {
  constexpr std::int64_t day = VMMoves::keepFolderFor;
  const struct {
    std::string name;
    std::function<void(VM&)> moves;
    VMState state;
    std::optional<std::int64_t> startedAt;
    std::optional<std::int64_t> stoppedAt;
    std::optional<std::int64_t> deleteAfter;
  } cases[] = {
      {"launched", [](VM&) {}, VMState::booting, std::nullopt, std::nullopt, std::nullopt},
      {"start completed", [](VM& v) { VMMoves::startCompleted(v, 20); }, VMState::booting, 20, std::nullopt, std::nullopt},
      {"hello", [](VM& v) { VMMoves::startCompleted(v, 20); VMMoves::helloArrived(v); }, VMState::running, 20, std::nullopt, std::nullopt},
      {"stopping", [](VM& v) { VMMoves::helloArrived(v); VMMoves::stopBegan(v); }, VMState::stopping, std::nullopt, std::nullopt, std::nullopt},
      {"ended, folder kept", [](VM& v) { VMMoves::startCompleted(v, 20); VMMoves::ended(v, 30, true); }, VMState::stopped, 20, 30, 30 + day},
      {"ended, folder gone", [](VM& v) { VMMoves::ended(v, 30, false); }, VMState::stopped, std::nullopt, 30, std::nullopt},
      {"launch undone", [](VM& v) { VMMoves::launchUndone(v, 15); }, VMState::stopped, std::nullopt, 15, std::nullopt},
      {"deletion time saturates", [](VM& v) { VMMoves::ended(v, std::numeric_limits<std::int64_t>::max() - 1, true); }, VMState::stopped, std::nullopt, std::numeric_limits<std::int64_t>::max() - 1, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    VM vm = VMMoves::launch(VMID("vm-001"), std::nullopt, std::nullopt, std::nullopt, "build_x", 10);
    EXPECT_EQ(vm.kind, VMKind::build);
    EXPECT_EQ(vm.createdAt, 10);
    c.moves(vm);
    EXPECT_EQ(vm.state, c.state) << c.name;
    EXPECT_EQ(vm.startedAt, c.startedAt) << c.name;
    EXPECT_EQ(vm.stoppedAt, c.stoppedAt) << c.name;
    EXPECT_EQ(vm.deleteAfter, c.deleteAfter) << c.name;
  }
  EXPECT_EQ(VMMoves::launch(VMID("vm-002"), std::nullopt, std::nullopt, RunID::fromRawValue(kRun), std::nullopt, 1).kind,
            VMKind::run);
}

TEST(VMMovesTest, InUseCountsLiveRunAndWarmVMsOfTheLine) {
  const std::string v1 = "img_01J00000000000000000000001";
  const std::string other = "img_01J00000000000000000000002";
  const std::vector<Image> line{{.id = v1}};
  const auto vm = [](const std::string& image, VMKind kind, VMState state) {
    return VM{.kind = kind, .imageId = AnyImageID::fromRawValue(image), .state = state};
  };
  const std::vector<VM> vms{vm(v1, VMKind::warm, VMState::warm), vm(v1, VMKind::run, VMState::running),
                            vm(v1, VMKind::run, VMState::stopped), vm(v1, VMKind::build, VMState::running),
                            vm(other, VMKind::run, VMState::running)};
  EXPECT_EQ(countInUse(vms, line), 2);
}

}  // namespace
}  // namespace nimbar::test
