#include "daemon/nimbard/foreground/foreground_plan.h"

#include <gtest/gtest.h>

#include "kit/foundation/testing.h"

namespace nimbar::daemon {
namespace {

// A definition with an id and a name only; the rest stays empty.
AgentDefinition agentNamed(std::string id, std::string name) {
  AgentDefinition d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}


using ProjectFile = ResolvedConfiguration::ProjectFile;

ResolvedConfiguration withProject(ProjectFile file) {
  ResolvedConfiguration resolved;
  resolved.configHash = "hash";
  resolved.project = std::move(file);
  return resolved;
}

TEST(ForegroundPlan, GoldenRequestNeedsARecordedProject) {
  const AgentDefinition agent = agentNamed("codex", "Codex");
  for (const auto& resolved : {ResolvedConfiguration{}, withProject(ProjectFile{})}) {
    const auto e = testing::errorOf([&] { ForegroundPlan::goldenRequest(resolved, "/p", agent); });
    EXPECT_EQ(e.code(), NimbarError::Code::notFound);
    EXPECT_EQ(e.message(), "No project is recorded for /p.");
  }

  // A file that did not parse still gives a request, with schema 1.
  auto unparsed = ForegroundPlan::goldenRequest(withProject(ProjectFile{"prj_1", std::nullopt, false, false, 7}), "/p", agent);
  EXPECT_EQ(unparsed.projectId, "prj_1");
  EXPECT_EQ(unparsed.projectPath, "/p");
  EXPECT_EQ(unparsed.configSchema, 1);
  EXPECT_EQ(unparsed.configHash, "hash");
  EXPECT_EQ(unparsed.agent, agent);
  EXPECT_EQ(unparsed.trigger, BuildTrigger::manual);
  EXPECT_FALSE(unparsed.keepVM);
  EXPECT_EQ(unparsed.keepVersions, 2);
  EXPECT_EQ(unparsed.profile, BuildVMProfile::small());

  auto resolved = withProject(ProjectFile{"prj_1", "/recorded", true, true, 2});
  resolved.settings.advanced = ConfigGlobal::Advanced{};
  resolved.settings.images = ConfigGlobal::Images{};
  resolved.settings.images->keepVersions = 0;
  auto request = ForegroundPlan::goldenRequest(resolved, "/p", agent);
  EXPECT_EQ(request.projectPath, "/recorded");
  EXPECT_EQ(request.configSchema, 2);
  EXPECT_FALSE(request.keepVM);  // an advanced section without keepVM
  EXPECT_EQ(request.keepVersions, 0);
  resolved.settings.advanced->keepVM = true;
  EXPECT_TRUE(ForegroundPlan::goldenRequest(resolved, "/p", agent).keepVM);
}

TEST(ForegroundPlan, GoldenRequestCarriesTheImageSectionWhenTheFileHasTheKey) {
  const AgentDefinition agent = agentNamed("codex", "Codex");
  auto resolved = withProject(ProjectFile{"prj_1", std::nullopt, true, false, std::nullopt});
  resolved.image.disk = "5GB";
  EXPECT_EQ(ForegroundPlan::goldenRequest(resolved, "/p", agent).image, std::nullopt);
  resolved.project->hasImageKey = true;
  const auto request = ForegroundPlan::goldenRequest(resolved, "/p", agent);
  ASSERT_TRUE(request.image.has_value());
  EXPECT_EQ(request.image->diskBytes, std::int64_t{5} << 30);
  EXPECT_EQ(request.image->base, "ubuntu-24.04");

  resolved.image.disk = "5";
  const auto e = testing::errorOf([&] { ForegroundPlan::goldenRequest(resolved, "/p", agent); });
  EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
  EXPECT_EQ(e.message(), "image.disk \"5\" is not a size; write a whole number and MB or GB.");
}

TEST(ForegroundPlan, BaseRequestTakesKeepVMOnly) {
  ResolvedConfiguration resolved;
  const auto plain = ForegroundPlan::baseRequest(resolved, agentNamed("claude-code", ""));
  EXPECT_EQ(plain.baseDefinition, "ubuntu-24.04");
  EXPECT_EQ(plain.diskBytes, 107'374'182'400u);
  EXPECT_FALSE(plain.keepVM);
  EXPECT_EQ(plain.memory, BuildMemoryRule{BuildMemoryRule::Refuse{}});
  resolved.settings.advanced = ConfigGlobal::Advanced{};
  resolved.settings.advanced->keepVM = true;
  EXPECT_TRUE(ForegroundPlan::baseRequest(resolved, AgentDefinition{}).keepVM);
}

TEST(ForegroundPlan, MemoryFractionFromTheBudgetPercent) {
  const std::pair<std::optional<std::int64_t>, double> cases[] = {
      {50, 0.5}, {100, 1.0}, {1, 0.01}, {0, 0.75}, {101, 0.75}, {-5, 0.75}, {std::nullopt, 0.75},
  };
  for (const auto& [percent, fraction] : cases) {
    ResolvedConfiguration resolved;
    resolved.settings.vm = ConfigGlobal::Vm{};
    resolved.settings.vm->memoryBudgetPercent = percent;
    EXPECT_DOUBLE_EQ(ForegroundPlan::memoryFraction(resolved), fraction);
  }
  EXPECT_DOUBLE_EQ(ForegroundPlan::memoryFraction(ResolvedConfiguration{}), 0.75);
}

}  // namespace
}  // namespace nimbar::daemon
