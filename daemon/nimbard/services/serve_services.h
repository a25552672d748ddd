// The service bundle: the one value through which the API reaches the daemon's services. Copies
// share the services behind them (members are shared references and operations), so every
// connection's copy reaches the same run control, stores and readers. Members left out at
// construction hold their defaults: the fallbacks, neutral answers, or a fixed internal error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/nimbard/services/fallbacks.h"

namespace nimbar::daemon {

struct ServeServices {
  using LabelChange = std::function<void(const RunID&, const std::optional<std::optional<std::string>>& title,
                                         std::optional<bool> pinned)>;

  // Required.
  std::shared_ptr<RunControlling> runs;
  std::shared_ptr<RunReading> reader;

  std::function<std::optional<std::string>(const RunID&)> outputFolder = [](const RunID&) {
    return std::optional<std::string>();
  };
  std::function<std::vector<std::string>(const RunID&)> notes = [](const RunID&) {
    return std::vector<std::string>();
  };
  std::function<bool(const RunID&)> ending = [](const RunID&) { return false; };
  LabelChange setRunLabel = [](const RunID&, const std::optional<std::optional<std::string>>&, std::optional<bool>) {
    throw NimbarError(NimbarError::Code::internal, "Run labels are not available.");
  };
  std::shared_ptr<AllowRuleAdding> allow = std::make_shared<UnavailableAllow>();
  std::shared_ptr<EventReading> events = std::make_shared<UnavailableEvents>();
  std::shared_ptr<AdviceReporting> advice = std::make_shared<UnavailableAdvice>();

  // The settings files, and the effective configuration of a project id and agent id as
  // canonical JSON.
  std::shared_ptr<ConfigFileServing> config = std::make_shared<UnavailableConfigFiles>();
  std::function<std::string(const std::string& projectId, const std::string& agentId)> effectiveConfig =
      [](const std::string&, const std::string&) -> std::string { throw UnavailableConfigFiles::error(); };

  // Copies the files into the run's inbox and answers their guest paths, in order.
  std::function<std::vector<std::string>(const RunID&, const std::vector<InboxFile>&)> importFiles =
      [](const RunID&, const std::vector<InboxFile>&) -> std::vector<std::string> {
    throw NimbarError(NimbarError::Code::internal, "Giving files to a run is not available.");
  };

  std::function<std::optional<ImageSettings>()> globalImageSettings = [] { return std::optional(ImageSettings{}); };
  // Never an empty list while images cannot be listed: that would tell the app there are none.
  std::function<std::vector<ImageSummary>(std::int64_t maxAgeDays)> listImages =
      [](std::int64_t) -> std::vector<ImageSummary> { throw UnavailableImageBuilds::error(); };
  std::shared_ptr<ImageBuilding> images = std::make_shared<UnavailableImageBuilds>();
  std::shared_ptr<GoldenImageManaging> goldenImages = std::make_shared<UnavailableGoldenImages>();
  std::shared_ptr<CredentialManaging> credentials = std::make_shared<UnavailableCredentials>();
  std::shared_ptr<HostKeychainLinking> hostKeychain = std::make_shared<RefusingHostKeychainLinks>();
  // The sign-in slots of an agent's definition, or none when the agent has no readable
  // definition. Until the definitions are in the bundle the sign-in ways cannot be listed at all.
  std::function<std::optional<std::vector<AgentDefinition::SignInSlot>>(const std::string& agentId)> agentCredentials =
      [](const std::string&) -> std::optional<std::vector<AgentDefinition::SignInSlot>> {
    throw UnavailableAgentCredentials::error();
  };
  std::shared_ptr<McpServing> mcp = std::make_shared<UnavailableMcp>();
  std::shared_ptr<MemoryServing> memory = std::make_shared<UnavailableMemory>();
  std::shared_ptr<ChangeManaging> changes = std::make_shared<UnavailableChanges>();

  // A rule added through the API as the gateway takes it; the gateway service installs the
  // conversion with its checks. Until then no rule can be added.
  std::function<GatewayRule(const ConfigRule&)> gatewayRule = [](const ConfigRule&) -> GatewayRule {
    throw UnavailableAllow::error();
  };
};

}  // namespace nimbar::daemon
