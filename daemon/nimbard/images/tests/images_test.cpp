#include <gtest/gtest.h>

#include <fstream>

#include "daemon/nimbard/images/base_image_resources.h"
#include "daemon/nimbard/images/build_report.h"
#include "daemon/nimbard/images/build_requests.h"
#include "daemon/nimbard/images/guest_binary.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

// A definition with an id and a name only; the rest stays empty.
AgentDefinition agentNamed(std::string id, std::string name) {
  AgentDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}


TEST(BaseImageResources, LaysOutTheInstallFolder) {
  const BaseImageResources r("/opt/nimbar");
  EXPECT_EQ(r.imageBuilder, "/opt/nimbar/helpers/nbx-imagebuilder");
  EXPECT_EQ(r.helpers(), "/opt/nimbar/helpers");
  EXPECT_EQ(r.guestBinary, std::filesystem::path("/opt/nimbar/resources/guest") / BaseImageResources::guestProgramName());
  EXPECT_EQ(r.guestUnit, "/opt/nimbar/resources/guest/nimbar-guest.service");
  EXPECT_EQ(r.cloudInitTemplates, "/opt/nimbar/resources/cloud-init");
  EXPECT_EQ(r.agents, "/opt/nimbar/resources/agents");
  EXPECT_EQ(r.sandboxProfiles, "/opt/nimbar/resources/sandbox");
  EXPECT_EQ(r.gatewayRules, "/opt/nimbar/resources/rules");
  EXPECT_EQ(r.hookSets, "/opt/nimbar/resources/hook-sets");

  const BaseImageResources other("/t/h/x", "/t/res/guest/g", "/t/u", "/t/c", "/t/a");
  EXPECT_EQ(other.gatewayRules, "/t/res/rules");
  EXPECT_EQ(other.sandboxProfiles, "/t/res/sandbox");
}

TEST(GuestBinary, DigestsTheFileAndChecksItsValues) {
  storage::testing::TempFolder folder;
  std::ofstream(folder / "guest") << "abc";
  const GuestBinary guest = GuestBinary::read(folder / "guest", "1.2.0");
  EXPECT_EQ(guest.sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(guest.version(), "1.2.0+ba7816bf8f01");

  auto e = testing::errorOf([&] { GuestBinary::read(folder / "missing", "1"); });
  EXPECT_EQ(e.code(), NimbarError::Code::notFound);
  EXPECT_EQ(e.message(), "Cannot read " + (folder / "missing").string() + ": No such file or directory");
  e = testing::errorOf([&] { GuestBinary::read(folder.path(), "1"); });  // a folder opens, but cannot be read
  EXPECT_EQ(e.code(), NimbarError::Code::notFound);
  e = testing::errorOf([&] { GuestBinary::read(folder / "guest", ""); });
  EXPECT_EQ(e.message(), "The guest binary needs an app version.");
  e = testing::errorOf([&] { GuestBinary("1", std::string(64, 'A')); });
  EXPECT_EQ(e.message(), "The guest binary digest \"" + std::string(64, 'A') + "\" is not a SHA-256.");
}

TEST(BuildRequests, BaseRequestDefaultsFollowTheTrigger) {
  const BaseBuildRequest manual(agentNamed("codex", "Codex"));
  EXPECT_EQ(manual.baseDefinition, "ubuntu-24.04");
  EXPECT_EQ(manual.trigger, BuildTrigger::manual);
  EXPECT_EQ(manual.diskBytes, 107'374'182'400u);
  EXPECT_FALSE(manual.keepVM);
  EXPECT_EQ(manual.profile, (BuildVMProfile{"small", 2, 4'294'967'296}));
  EXPECT_EQ(manual.memory, BuildMemoryRule{BuildMemoryRule::Refuse{}});

  BaseBuildRequest base(agentNamed("codex", ""), "ubuntu-24.04", BuildTrigger::base);
  EXPECT_EQ(base.memory, BuildMemoryRule{BuildMemoryRule::WaitUpTo{std::chrono::seconds(600)}});
  base.trigger = BuildTrigger::manual;  // the rule was fixed when the request was made
  EXPECT_EQ(base.memory, BuildMemoryRule{BuildMemoryRule::WaitUpTo{std::chrono::seconds(600)}});
  const BaseBuildRequest refused(AgentDefinition{}, "ubuntu-24.04", BuildTrigger::base, 1, false,
                                 BuildVMProfile::small(), BuildMemoryRule{BuildMemoryRule::Refuse{}});
  EXPECT_EQ(refused.memory, BuildMemoryRule{BuildMemoryRule::Refuse{}});

  for (auto o : {BuildReport::Outcome::built, BuildReport::Outcome::reused, BuildReport::Outcome::failed,
                 BuildReport::Outcome::cancelled})
    EXPECT_EQ(BuildReport::outcomeOf(BuildReport::rawText(o)), o);
  EXPECT_EQ(BuildReport::outcomeOf("Built"), std::nullopt);
}

}  // namespace
}  // namespace nimbar::daemon
