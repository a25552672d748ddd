// The rules of a credential slot that the daemon checks before anything reaches the credential
// store: the slot name, the kind (a header with its format, or HTTP Basic), the label, hosts and
// placeholder prefix checks of the store, and the marker secret of a slot linked to the host's
// own sign-in of an agent. Every failure is a NimbarError invalidState with a fixed sentence.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/access/secret.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

// 1 to 64 bytes of lowercase ASCII letters, digits and '-', the first a letter or digit.
class SlotName {
 public:
  static constexpr std::size_t maximumLength = 64;
  static bool isValid(std::string_view text) noexcept;
  // Throws invalidState with the naming rule for any other text.
  explicit SlotName(std::string text);

  const std::string& rawValue() const noexcept { return rawValue_; }
  bool operator==(const SlotName&) const = default;

 private:
  std::string rawValue_;
};

// How a secret goes into a request: into a named header through a format holding "{secret}",
// or as a Basic Authorization value.
class CredentialKind {
 public:
  static constexpr std::string_view secretMarker = "{secret}";
  static constexpr std::size_t maximumFieldLength = 256;
  static constexpr std::size_t maximumPrefixLength = 32;
  static constexpr std::string_view basicHeader = "authorization";
  static constexpr std::string_view basicFormat = "Basic {secret}";

  static CredentialKind header(std::string name, std::string format);
  static CredentialKind basicAuth();

  bool isBasicAuth() const noexcept { return basic_; }
  const std::string& headerName() const noexcept { return name_; }
  const std::string& format() const noexcept { return format_; }
  // "header" or "basic".
  std::string_view name() const noexcept { return basic_ ? "basic" : "header"; }
  // The format without its marker; empty for Basic.
  std::string formatPrefix() const;

  // A printable prefix of at most 32 bytes, then the marker once, with nothing after it.
  static bool isValidFormat(std::string_view format) noexcept;
  // The header name is a token, the format is valid, and an Authorization header does not carry
  // a Basic value (that is the Basic kind). Basic always passes.
  void validate() const;

  bool operator==(const CredentialKind&) const = default;

 private:
  CredentialKind(bool basic, std::string name, std::string format)
      : basic_(basic), name_(std::move(name)), format_(std::move(format)) {}
  bool basic_ = false;
  std::string name_;
  std::string format_;
};

// The checks the credential store makes of what it stores; callers run them earlier to refuse a
// request before it reaches the store.
namespace CredentialStoreRules {
inline constexpr std::size_t maximumLabelLength = 128;
inline constexpr std::size_t maximumHosts = 32;
// 1 to 128 user-perceived characters, no control character (format characters pass).
void validateLabel(std::string_view label);
// At most 32 hosts, each `isValidHost`.
void validateHosts(std::span<const std::string> hosts);
// A lowercase host name of at most 253 bytes; labels of letters, digits and inner hyphens; a
// last label that does not look numeric; not localhost or a name under it.
bool isValidHost(std::string_view host) noexcept;
void validatePlaceholderPrefix(std::string_view prefix);
}  // namespace CredentialStoreRules

namespace Placeholder {
inline constexpr std::string_view defaultPrefix = "nbx_ph_";
inline constexpr std::size_t maximumPrefixLength = 32;
// 1 to 32 bytes of ASCII letters, digits, '_' and '-'.
bool isValidPrefix(std::string_view prefix) noexcept;
}  // namespace Placeholder

// The secret a slot holds when it links to the host's own sign-in of an agent. Clients may never
// store it as a secret of their own.
namespace HostKeychainLink {
Secret marker();
// Constant-time: how much of a secret matched never shows in the time taken.
bool isMarker(const Secret& secret) noexcept;
}  // namespace HostKeychainLink

}  // namespace nimbar::daemon
