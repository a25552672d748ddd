// Credential slots: the stored slot and the messages that set, list and remove slots. The secret
// itself never travels inside these records: it is a separate data argument of the set call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

enum class CredentialKindName { header, basic };
constexpr auto enumOf(std::type_identity<CredentialKindName>) {
  using enum CredentialKindName;
  return codec::enumeration<CredentialKindName>("CredentialKindName", {{header, "header"}, {basic, "basic"}});
}

struct Credential {
  std::string id{};
  std::string label{};
  std::string header{};
  std::string format{};
  std::vector<std::string> hosts{};
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsedAt{};
  bool operator==(const Credential&) const = default;
};
constexpr auto recordOf(std::type_identity<Credential>) {
  using R = Credential;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("label", &R::label),
                          codec::field("header", &R::header),
                          codec::field("format", &R::format),
                          codec::field("hosts", &R::hosts),
                          codec::field("createdAt", &R::createdAt),
                          codec::field("lastUsedAt", &R::lastUsedAt));
}

struct SetCredentialRequest {
  std::string slot{};
  std::string label{};
  CredentialKindName kind = CredentialKindName::header;
  std::optional<std::string> header{};
  std::optional<std::string> format{};  // none means "{secret}" alone
  std::vector<std::string> hosts{};
  std::optional<std::string> placeholderPrefix{};  // none means "nbx_ph_"
  bool operator==(const SetCredentialRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetCredentialRequest>) {
  using R = SetCredentialRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("slot", &R::slot),
                          codec::field("label", &R::label),
                          codec::field("kind", &R::kind),
                          codec::field("header", &R::header),
                          codec::field("format", &R::format),
                          codec::field("hosts", &R::hosts),
                          codec::field("placeholderPrefix", &R::placeholderPrefix));
}

struct CredentialSummary {
  std::string slot{};
  std::string label{};
  CredentialKindName kind = CredentialKindName::header;
  std::string header{};
  std::string formatPrefix{};
  std::vector<std::string> hosts{};
  std::string placeholderPrefix{};
  bool hasSecret = false;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsedAt{};
  bool operator==(const CredentialSummary&) const = default;
};
constexpr auto recordOf(std::type_identity<CredentialSummary>) {
  using R = CredentialSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("slot", &R::slot),
                          codec::field("label", &R::label),
                          codec::field("kind", &R::kind),
                          codec::field("header", &R::header),
                          codec::field("formatPrefix", &R::formatPrefix),
                          codec::field("hosts", &R::hosts),
                          codec::field("placeholderPrefix", &R::placeholderPrefix),
                          codec::field("hasSecret", &R::hasSecret),
                          codec::field("createdAt", &R::createdAt),
                          codec::field("lastUsedAt", &R::lastUsedAt));
}

struct CredentialRemoved {
  std::string slot{};
  bool operator==(const CredentialRemoved&) const = default;
};
constexpr auto recordOf(std::type_identity<CredentialRemoved>) {
  return codec::record<CredentialRemoved>(codec::kPlainRules, codec::field("slot", &CredentialRemoved::slot));
}

}  // namespace nimbar
