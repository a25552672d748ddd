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
};

}  // namespace nimbar::daemon
