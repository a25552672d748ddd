// The run control of a daemon without a run coordinator: nothing can be started, attached or
// stopped, nothing is active, and the recovery of a stopped daemon's runs is handed in by serve
// mode. Ended runs are never offered for resumption.
#pragma once

#include <functional>
#include <string_view>

#include "daemon/nimbard/services/service_interfaces.h"

namespace nimbar::daemon {

class InterimRunControl : public RunControlling {
 public:
  static constexpr std::string_view unavailableMessage = "Runs are not available in this build of Nimbar.";
  static NimbarError unavailable();

  explicit InterimRunControl(std::function<std::vector<RunID>()> recover) : recover_(std::move(recover)) {}

  RunLaunch start(const StartRunRequest&, const Progress&) override { throw unavailable(); }
  UniqueFd attach(const RunID&) override { throw unavailable(); }
  void stop(const RunID&) override { throw unavailable(); }
  std::map<std::string, std::string> resumeRefusals(const std::vector<Run>& runs) override;
  std::vector<RunID> activeRuns() override { return {}; }
  std::vector<RunID> recover() override { return recover_ ? recover_() : std::vector<RunID>{}; }

 private:
  std::function<std::vector<RunID>()> recover_;
};

}  // namespace nimbar::daemon
