#include "daemon/nimbard/credentials/credential_rules.h"

#include <openssl/crypto.h>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar::daemon {
namespace {

NimbarError invalid(std::string message) { return NimbarError(NimbarError::Code::invalidState, std::move(message)); }

bool isLowerAlnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isTokenByte(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool looksNumeric(std::string_view label) noexcept {
  if (label.starts_with("0x")) {
    for (char c : label.substr(2)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  for (char c : label) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The one marker text; kept in code, since it is a public marker and no secret.
constexpr std::string_view kMarker = "utdnif-cvrg:jnhb-rhuyqmyf";

}  // namespace

bool SlotName::isValid(std::string_view text) noexcept {
  if (text.empty() || text.size() > maximumLength || !isLowerAlnum(text.front())) return false;
  for (char c : text) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

SlotName::SlotName(std::string text) : rawValue_(std::move(text)) {
  if (!isValid(rawValue_)) {
    throw invalid("A credential slot name uses lowercase letters, digits and hyphens, starts with a letter or digit "
                  "and has at most " + std::to_string(maximumLength) + " characters.");
  }
}

CredentialKind CredentialKind::header(std::string name, std::string format) {
  return CredentialKind(false, std::move(name), std::move(format));
}

CredentialKind CredentialKind::basicAuth() { return CredentialKind(true, {}, {}); }

std::string CredentialKind::formatPrefix() const {
  if (basic_ || format_.size() < secretMarker.size()) return {};
  return format_.substr(0, format_.size() - secretMarker.size());
}

bool CredentialKind::isValidFormat(std::string_view format) noexcept {
  if (format.size() < secretMarker.size() || !format.ends_with(secretMarker)) return false;
  const std::string_view prefix = format.substr(0, format.size() - secretMarker.size());
  if (prefix.size() > maximumPrefixLength) return false;
  for (char c : prefix) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return prefix.find(secretMarker) == std::string_view::npos;
}

void CredentialKind::validate() const {
  if (basic_) return;
  bool token = !name_.empty() && name_.size() <= maximumFieldLength;
  for (char c : name_) token = token && isTokenByte(c);
  if (!token) throw invalid("The header name is not a valid token.");
  if (!isValidFormat(format_)) {
    throw invalid("The header format must be a prefix of at most " + std::to_string(maximumPrefixLength) +
                  " printable ASCII characters followed by {secret}, with nothing after it.");
  }
  if (equalsIgnoringASCIICase(name_, basicHeader) && format_.starts_with("Basic ")) {
    throw invalid("Use the basic auth kind for an Authorization Basic header.");
  }
}

void CredentialStoreRules::validateLabel(std::string_view label) {
  bool ok = !label.empty() && unicode::isValidUTF8(label) && unicode::graphemeCount(label) <= maximumLabelLength;
  for (std::size_t pos = 0; ok && pos < label.size();) {
    ok = unicode::generalCategory(unicode::nextScalar(label, pos)) != unicode::GeneralCategory::control;
  }
  if (!ok) {
    throw invalid("A credential label has 1 to " + std::to_string(maximumLabelLength) +
                  " characters and no control characters.");
  }
}

bool CredentialStoreRules::isValidHost(std::string_view host) noexcept {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLowerAlnum(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (looksNumeric(last)) return false;
  return host != "localhost" && !host.ends_with(".localhost");
}

void CredentialStoreRules::validateHosts(std::span<const std::string> hosts) {
  if (hosts.size() > maximumHosts) {
    throw invalid("A credential slot names at most " + std::to_string(maximumHosts) + " hosts.");
  }
  for (const std::string& host : hosts) {
    if (!isValidHost(host)) {
      throw invalid("A credential host is a lowercase host name of at most 253 characters: labels of letters, "
                    "digits and inner hyphens, a last label that is not a number, and not localhost.");
    }
  }
}

bool Placeholder::isValidPrefix(std::string_view prefix) noexcept {
  if (prefix.empty() || prefix.size() > maximumPrefixLength) return false;
  for (char c : prefix) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

void CredentialStoreRules::validatePlaceholderPrefix(std::string_view prefix) {
  if (!Placeholder::isValidPrefix(prefix)) {
    throw invalid("A placeholder prefix has 1 to " + std::to_string(Placeholder::maximumPrefixLength) +
                  " letters, digits, underscores or hyphens.");
  }
}

Secret HostKeychainLink::marker() { return Secret(kMarker); }

bool HostKeychainLink::isMarker(const Secret& secret) noexcept {
  return secret.size() == kMarker.size() && CRYPTO_memcmp(secret.bytes().data(), kMarker.data(), kMarker.size()) == 0;
}

}  // namespace nimbar::daemon
