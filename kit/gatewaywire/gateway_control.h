// The control messages the daemon sends to the gateway programs and their payloads. They are
// plain values; the one exception is a credential secret, held by a shared reference to one
// kit Secret and never as text. The only wire form is GatewayWire::frame's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/access/secret.h"
#include "kit/gatewaywire/gateway_helper.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar {

struct GatewayRule {
  static constexpr std::int64_t defaultMaxRequestBytes = 1'048'576;

  std::string id;
  std::optional<std::string> name;
  std::string networkProtocol = "http";  // wire key "protocol"
  std::string host;
  std::optional<std::int64_t> port;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
  std::optional<std::string> credential;
  std::int64_t maxRequestBytes = defaultMaxRequestBytes;
  bool websocket = false;
  std::optional<std::string> schema;

  bool operator==(const GatewayRule&) const = default;
};

struct GatewayPolicy {
  std::vector<GatewayRule> rules;
  std::vector<std::string> deny;
  std::vector<std::string> allowPrivate;
  std::vector<std::string> bypass;

  bool operator==(const GatewayPolicy&) const = default;
};

struct GatewayMcp {
  std::vector<std::string> ruleIds;        // wire key "mcpRuleIds"
  std::vector<std::int64_t> loopbackPorts;

  bool isEmpty() const noexcept { return ruleIds.empty() && loopbackPorts.empty(); }
  bool operator==(const GatewayMcp&) const = default;
};

struct GatewayStart {
  GatewayMode mode = GatewayMode::allowlist;
  std::vector<std::string> names;
  GatewayPolicy policy;
  std::vector<std::string> agentRuleIds;
  GatewayMcp mcp;

  bool operator==(const GatewayStart&) const = default;
};

enum class GatewayCredentialKind : std::uint8_t { header, basic };
std::string_view rawValue(GatewayCredentialKind kind) noexcept;
std::optional<GatewayCredentialKind> gatewayCredentialKindNamed(std::string_view text) noexcept;

// One credential handed to the injector. No equality: the secret is compared nowhere but in the
// checks, in constant time.
struct GatewayCredential {
  std::string slot;
  GatewayCredentialKind kind = GatewayCredentialKind::header;
  std::string header;
  std::string prefix;
  std::string placeholder;
  std::shared_ptr<const Secret> secret;

  // "credential <slot> (<kind>) <secret>": never the secret, placeholder, header or prefix.
  std::string description() const;
};

struct GatewayInjectorConfig {
  std::vector<GatewayCredential> credentials;
  std::vector<std::string> allowPrivate;
  std::int64_t blockRanges = 0;
};

enum class GatewayBlockReason : std::uint8_t { address, country };
std::string_view rawValue(GatewayBlockReason reason) noexcept;
std::optional<GatewayBlockReason> gatewayBlockReasonNamed(std::string_view text) noexcept;

struct GatewayBlockRange {
  std::string from;
  std::string to;
  GatewayBlockReason reason = GatewayBlockReason::address;
  std::optional<std::string> country;

  bool operator==(const GatewayBlockRange&) const = default;
};

// One part of a block-range list; the list goes to the injector in numbered parts of at most
// 4096 ranges.
struct GatewayBlockRanges {
  std::int64_t part = 0;
  std::int64_t parts = 0;
  std::int64_t total = 0;
  std::vector<GatewayBlockRange> ranges;

  // The list split into parts in order; more than 200000 ranges are refused.
  static GatewayResult<std::vector<GatewayBlockRanges>> split(const std::vector<GatewayBlockRange>& ranges);

  bool operator==(const GatewayBlockRanges&) const = default;
};

namespace GatewaySecret {

inline thread_local std::uint64_t lendCount = 0;

// Lends a secret's bytes for one call: the writer and the checks read a secret only this way, so
// the bytes go from the Secret straight to where they are used. A missing secret lends nothing.
template <class F>
decltype(auto) withBytes(const std::shared_ptr<const Secret>& secret, F&& f) {
  ++lendCount;
  return std::forward<F>(f)(secret ? secret->bytes() : std::span<const std::byte>());
}

// How many times a secret was lent on this thread: the seam for tests that count the lends.
inline std::uint64_t lendsOnThisThread() noexcept { return lendCount; }

}  // namespace GatewaySecret

class GatewayControl {
 public:
  struct AllowRule {
    GatewayRule rule;
  };
  struct RemoveRule {
    std::string id;
  };
  struct SetMode {
    GatewayMode mode = GatewayMode::allowlist;
    std::vector<GatewayRule> agentRules;
    GatewayMcp mcp;
  };
  struct SetCredential {
    std::string slot;
    std::shared_ptr<const Secret> secret;
  };
  struct Stop {
    std::optional<std::string> reason;
  };
  using Payload = std::variant<GatewayStart, GatewayInjectorConfig, AllowRule, RemoveRule, SetMode, SetCredential,
                               Stop, GatewayBlockRanges>;

  static GatewayControl start(GatewayStart start) { return GatewayControl(std::move(start)); }
  static GatewayControl injectorConfig(GatewayInjectorConfig config) { return GatewayControl(std::move(config)); }
  static GatewayControl allowRule(GatewayRule rule) { return GatewayControl(AllowRule{std::move(rule)}); }
  static GatewayControl removeRule(std::string id) { return GatewayControl(RemoveRule{std::move(id)}); }
  static GatewayControl setMode(GatewayMode mode, std::vector<GatewayRule> agentRules, GatewayMcp mcp = {}) {
    return GatewayControl(SetMode{mode, std::move(agentRules), std::move(mcp)});
  }
  static GatewayControl setCredential(std::string slot, std::shared_ptr<const Secret> secret) {
    return GatewayControl(SetCredential{std::move(slot), std::move(secret)});
  }
  static GatewayControl stop(std::optional<std::string> reason = std::nullopt) {
    return GatewayControl(Stop{std::move(reason)});
  }
  static GatewayControl blockRanges(GatewayBlockRanges part) { return GatewayControl(std::move(part)); }

  const Payload& payload() const noexcept { return payload_; }
  // "start", "injector-config", "allow-rule", "remove-rule", "set-mode", "set-credential", "stop",
  // "block-ranges".
  std::string_view typeName() const noexcept;

 private:
  explicit GatewayControl(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace nimbar
