// The credential calls: store a credential with its secret, remove a slot, list the slots. The
// secret never travels in JSON: it arrives as an argument of its own and becomes a Secret before
// anything else is looked at; no message or log line ever holds it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "kit/xpc/nimbar_daemon_protocol.h"

namespace nimbar::daemon {

// The secret of a store as it was received: the Secret, or why it was refused. The arguments'
// own copy of the bytes is wiped either way.
struct ReceivedSecret {
  std::optional<Secret> secret;
  std::optional<NimbarError> refusal;
};

namespace CredentialRequests {
inline constexpr std::size_t maximumSecretBytes = 16'384;
// The header names the gateway sets itself, lowercased; "proxy-" names are refused too.
bool isReservedHeader(std::string_view name);
// Too long, reserved "root-" prefix, then the naming rule.
SlotName slotName(std::string_view text);
ReceivedSecret receiveSecret(XPCArguments& arguments, std::size_t index);
CheckedCredential check(const SetCredentialRequest& request);
// A NimbarError passes; anything else is internal "The credential request could not be handled.".
NimbarError credentialError(std::exception_ptr thrown);
}  // namespace CredentialRequests

CredentialSummary setCredentialCall(const ServeServices& services, const ReceivedSecret& secret, std::string_view data);
CredentialRemoved removeCredentialCall(const ServeServices& services, std::string_view slot);
std::vector<CredentialSummary> listCredentialsCall(const ServeServices& services);

}  // namespace nimbar::daemon
