#include "daemon/nimbard/api/signin/signin_calls.h"

#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {

NimbarError signInWaysUnavailable() {
  return NimbarError(NimbarError::Code::invalidState,
                     "Sign-in ways are not available in this build of Nimbar: they need the agent definitions and "
                     "the credential store.");
}

SignInWaysReply signInWaysCall(const ServeServices&, std::string_view data) {
  goldenRequest<SignInWaysRequest>(data);
  throw signInWaysUnavailable();
}

}  // namespace nimbar::daemon
