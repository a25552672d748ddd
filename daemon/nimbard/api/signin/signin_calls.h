// The sign-in ways call: for one agent, every way of signing in its definition offers, with the
// state of each way's stored credential and the way a run would use; given a link way, it first
// links that way's slot to the host's own sign-in of the agent program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "kit/access/sign_in_way.h"

namespace nimbar::daemon {

namespace SignInWayList {
// "<credential slot>-<way id>".
std::string slot(const AgentDefinition::SignInSlot& credential, const AgentDefinition::SignInChoice& way);
// The ways of every credential in order with their states, `current` the way a run would use.
SignInWaysReply reply(const std::vector<AgentDefinition::SignInSlot>& credentials,
                      const std::vector<CredentialSummary>& held,
                      const std::function<std::optional<std::string>(const std::string& slot)>& note);
}  // namespace SignInWayList

// Links the way `link` of the agent's credentials: one read of the host's sign-in item, then the
// marker stored under the way's slot. The stored credentials stay as they were on any failure.
void chooseLink(const std::string& link, const std::vector<AgentDefinition::SignInSlot>& credentials,
                const ServeServices& services);

SignInWaysReply signInWaysCall(const ServeServices& services, std::string_view data);

}  // namespace nimbar::daemon
