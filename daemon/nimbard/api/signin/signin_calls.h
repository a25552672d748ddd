// The sign-in ways call: for one agent, every way of signing in its definition offers, with the
// state of each way's stored credential. It needs the agent definitions' sign-in slots and the
// credential store; until both are in the bundle it answers that it is not available (never
// "The agent does not exist.", which would be untrue).
#pragma once

#include <string_view>

#include "daemon/nimbard/services/serve_services.h"
#include "kit/access/sign_in_way.h"

namespace nimbar::daemon {

NimbarError signInWaysUnavailable();

SignInWaysReply signInWaysCall(const ServeServices& services, std::string_view data);

}  // namespace nimbar::daemon
