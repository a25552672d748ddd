// The sign-in ways of one agent as the daemon lists them: how each way's secret is obtained (the
// agent's own sign-in command run on the host, a link to the agent's own stored sign-in, or a
// pasted secret), how it is put into requests, and whether a secret is stored for it. The records
// check nothing; the daemon checks a request when it answers it.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/codec/record.h"

namespace nimbar {

struct SignInWaySetup {
  // The keys of the set-up's JSON object.
  enum class Key { kind, argv, service, tokenPrefix };

  // The app runs `argv` in a terminal and captures the printed token that begins with `tokenPrefix`.
  struct HostCommand {
    std::vector<std::string> argv{};
    std::string tokenPrefix{};
    bool operator==(const HostCommand&) const = default;
  };
  // A link way: the daemon reads the agent's own sign-in stored under `service`.
  struct HostKeychain {
    std::string service{};
    std::string tokenPrefix{};
    bool operator==(const HostKeychain&) const = default;
  };
  // The user pastes the secret.
  struct Paste {
    bool operator==(const Paste&) const = default;
  };

  std::variant<HostCommand, HostKeychain, Paste> value{Paste{}};

  bool operator==(const SignInWaySetup&) const = default;
};

constexpr auto enumOf(std::type_identity<SignInWaySetup::Key>) {
  using enum SignInWaySetup::Key;
  return codec::enumeration<SignInWaySetup::Key>(
      "Key", {{kind, "kind"}, {argv, "argv"}, {service, "service"}, {tokenPrefix, "tokenPrefix"}});
}

// {"kind": "<case>"} with the case's payload beside it; a kind other than the three fails with
// "Unknown setup kind." at "kind".
SignInWaySetup readJSON(std::type_identity<SignInWaySetup>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const SignInWaySetup& setup, codec::Writer& w);

enum class SignInWayState {
  stored,           // the way's own slot holds a secret (for a link way, the link)
  storedInOldSlot,  // the credential's old slot holds a secret that matches this way
  empty,
};
constexpr auto enumOf(std::type_identity<SignInWayState>) {
  using enum SignInWayState;
  return codec::enumeration<SignInWayState>("SignInWayState",
                                            {{stored, "stored"}, {storedInOldSlot, "storedInOldSlot"}, {empty, "empty"}});
}

struct SignInWay {
  std::string credential{};         // the credential's slot name in the agent definition
  std::string id{};                 // the way's id within its credential
  std::string title{};              // also the label of a secret the app stores for the way
  std::optional<std::string> hint{};
  SignInWaySetup setup{};
  std::string slot{};               // "<credential>-<id>"
  std::string header{};             // lower case
  std::string format{};             // a prefix and "{secret}" once
  std::vector<std::string> hosts{};
  SignInWayState state = SignInWayState::empty;
  // Link ways only: why the last read of the agent's own sign-in for this slot failed.
  std::optional<std::string> note{};
  bool operator==(const SignInWay&) const = default;
};
constexpr auto recordOf(std::type_identity<SignInWay>) {
  using R = SignInWay;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("credential", &R::credential),
                          codec::field("id", &R::id),
                          codec::field("title", &R::title),
                          codec::field("hint", &R::hint),
                          codec::field("setup", &R::setup),
                          codec::field("slot", &R::slot),
                          codec::field("header", &R::header),
                          codec::field("format", &R::format),
                          codec::field("hosts", &R::hosts),
                          codec::field("state", &R::state),
                          codec::field("note", &R::note));
}

struct SignInWaysRequest {
  std::string agentId{};
  // A link way to link before listing; absent only lists.
  std::optional<std::string> link{};
  bool operator==(const SignInWaysRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SignInWaysRequest>) {
  using R = SignInWaysRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("agentId", &R::agentId), codec::field("link", &R::link));
}

struct SignInWaysReply {
  std::vector<SignInWay> ways{};  // credential by credential, in the agent definition's order
  // The way a run of this agent uses when its settings name none; absent when none is stored.
  std::optional<std::string> current{};
  bool operator==(const SignInWaysReply&) const = default;
};
constexpr auto recordOf(std::type_identity<SignInWaysReply>) {
  using R = SignInWaysReply;
  return codec::record<R>(codec::kPlainRules, codec::field("ways", &R::ways), codec::field("current", &R::current));
}

}  // namespace nimbar
