#include "daemon/nimbard/api/credentials/credential_calls.h"

#include <array>

#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {
namespace {

NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Runs a check of the credential store; anything it throws reaches the client as a NimbarError.
template <class F>
void storeCheck(F check) {
  try {
    check();
  } catch (...) {
    throw CredentialRequests::credentialError(std::current_exception());
  }
}

}  // namespace

bool CredentialRequests::isReservedHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 9> reserved{"host", "content-length", "transfer-encoding", "connection",
                                                            "keep-alive", "te", "trailer", "upgrade", "expect"};
  const std::string lower = lowered(name);
  if (lower.starts_with("proxy-")) return true;
  for (std::string_view r : reserved) {
    if (lower == r) return true;
  }
  return false;
}

SlotName CredentialRequests::slotName(std::string_view text) {
  if (text.size() > SlotName::maximumLength) throw invalid("The slot name is too long.");
  if (text.starts_with("root-")) throw invalid("A credential slot name may not start with root-.");
  std::optional<SlotName> name;
  storeCheck([&] { name.emplace(std::string(text)); });
  return std::move(*name);
}

ReceivedSecret CredentialRequests::receiveSecret(XPCArguments& arguments, std::size_t index) {
  ReceivedSecret received;
  // The size is judged before anything is copied out of the arguments.
  const bool tooLong = arguments.data(index).size() > maximumSecretBytes;
  Secret secret = arguments.takeSecret(index);
  if (tooLong) {
    received.refusal = invalid("The credential is longer than " + std::to_string(maximumSecretBytes) + " bytes.");
    return received;
  }
  if (secret.empty()) {
    received.refusal = invalid("The credential is empty.");
    return received;
  }
  for (const std::byte b : secret.bytes()) {
    const auto c = std::to_integer<unsigned>(b);
    if (c < 0x20 || c > 0x7E) {
      received.refusal = invalid("The credential holds a character that is not printable ASCII.");
      return received;
    }
  }
  received.secret = std::move(secret);
  return received;
}

CheckedCredential CredentialRequests::check(const SetCredentialRequest& request) {
  const SlotName slot = slotName(request.slot);
  CredentialKind kind = CredentialKind::basicAuth();
  if (request.kind == CredentialKindName::basic) {
    if (request.header || request.format) throw refuse("a basic auth credential takes no header and no format");
  } else {
    if (!request.header) throw refuse("a header credential needs a header name");
    if (isReservedHeader(*request.header)) throw refuse("the header name is one the gateway sets itself");
    kind = CredentialKind::header(*request.header, request.format.value_or(std::string(CredentialKind::secretMarker)));
  }
  if (request.hosts.empty()) throw refuse("a credential names at least one host");
  const std::string prefix = request.placeholderPrefix.value_or(std::string(Placeholder::defaultPrefix));
  storeCheck([&] {
    CredentialStoreRules::validateLabel(request.label);
    CredentialStoreRules::validateHosts(request.hosts);
    kind.validate();
    CredentialStoreRules::validatePlaceholderPrefix(prefix);
  });
  return CheckedCredential{slot, request.label, kind, request.hosts, prefix};
}

NimbarError CredentialRequests::credentialError(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const NimbarError& e) {
    return e;
  } catch (...) {
    return NimbarError(NimbarError::Code::internal, "The credential request could not be handled.");
  }
}

CredentialSummary setCredentialCall(const ServeServices& services, const ReceivedSecret& secret, std::string_view data) {
  if (secret.refusal) throw *secret.refusal;
  if (HostKeychainLink::isMarker(*secret.secret)) {
    throw NimbarError(NimbarError::Code::configInvalid,
                      "This value is reserved by Nimbar and cannot be stored as a secret.");
  }
  const auto request = decodeRequest<SetCredentialRequest>(data, Limit::credentialRequestBytes);
  return services.credentials->set(CredentialRequests::check(request), *secret.secret);
}

CredentialRemoved removeCredentialCall(const ServeServices& services, std::string_view slot) {
  const SlotName name = CredentialRequests::slotName(slot);
  services.credentials->remove(name);
  return CredentialRemoved{name.rawValue()};
}

std::vector<CredentialSummary> listCredentialsCall(const ServeServices& services) {
  return services.credentials->list();
}

}  // namespace nimbar::daemon
