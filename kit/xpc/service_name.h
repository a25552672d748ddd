// The daemon's service name, the protocol number both ends share, and whom each end talks to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

namespace ipc {
struct PeerCredentials;
}

struct ServiceName {
  static constexpr std::string_view release = "com.ulmora.nimbar.daemon";
  // The development name of a root folder: release + ".dev." + the first 8 hexadecimal digits of
  // the SHA-256 of the root's bytes exactly as given. Callers normalise the root.
  static std::string debug(std::string_view root);
};

// The release service name, as the rest of the kit names it.
inline constexpr std::string_view machServiceName = ServiceName::release;

struct ProtocolVersion {
  static constexpr std::int64_t current = 37;
  static constexpr std::string_view mismatchMessage = "Restart Nimbar to finish updating";
  static NimbarError mismatchError();
  // Throws mismatchError() unless the numbers are equal; there is no range of accepted numbers.
  static void check(std::int64_t client, std::int64_t daemon);
};

// Whom an end of the daemon link talks to.
//
// `signed` names a code-signing requirement. Linux has no code signing, so a signed policy is
// enforced as: the peer runs as this process's effective user, and the peer's executable
// (/proc/<pid>/exe) lies inside this installation's program folder. The requirement text is kept
// as made, so both ends still refuse to run without a valid team identifier.
class PeerPolicy {
 public:
  struct Signed {
    std::string requirement;
    bool operator==(const Signed&) const = default;
  };
  struct SameUser {
    std::uint32_t uid = 0;
    bool operator==(const SameUser&) const = default;
  };

  PeerPolicy(Signed s) : value_(std::move(s)) {}
  PeerPolicy(SameUser s) : value_(s) {}

  static bool isValid(std::string_view teamIdentifier);
  // "anchor apple generic and certificate leaf[subject.OU] = \"<team>\""; throws NimbarError
  // (internal) for an identifier that isValid refuses.
  static std::string releaseRequirement(std::string_view teamIdentifier);
  static PeerPolicy release(std::string_view teamIdentifier);
  static PeerPolicy debug(std::optional<std::uint32_t> uid = std::nullopt);
  static PeerPolicy forThisBuild(std::string_view teamIdentifier);

  bool isSigned() const { return std::holds_alternative<Signed>(value_); }
  const Signed* asSigned() const { return std::get_if<Signed>(&value_); }
  const SameUser* asSameUser() const { return std::get_if<SameUser>(&value_); }

  // The listener's question about a peer's effective user id. A signed policy accepts every id:
  // its own check (admits) has already run.
  bool accepts(std::uint32_t peerUserId) const;
  // The whole check of a connected peer on Linux: under `signed` the stand-in for the platform's
  // code-signing check (same user, executable in our program folder), then `accepts`.
  bool admits(const ipc::PeerCredentials& peer) const;

  bool operator==(const PeerPolicy&) const = default;

 private:
  std::variant<Signed, SameUser> value_;
};

// The installation's program folder: the folder above the one holding this process's executable
// (bin/nimbard → the install folder). Empty when it cannot be read.
std::string programFolder();

}  // namespace nimbar
