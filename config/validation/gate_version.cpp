#include "config/validation/gate_version.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "config/model/v1_defaults.h"

namespace nimbar::config {
namespace VersionGate {
namespace {

using C = Condition::Case;

Condition present() { return {C::present, std::nullopt, 0}; }
Condition nonEmpty() { return {C::nonEmpty, std::nullopt, 0}; }
Condition equals(Scalar s) { return {C::equals, std::move(s), 0}; }
Condition notEquals(Scalar s) { return {C::notEquals, std::move(s), 0}; }
Condition greaterThan(std::int64_t n) { return {C::greaterThan, std::nullopt, n}; }
Scalar text(std::string s) { return Scalar{std::move(s)}; }
Scalar flag(bool b) { return Scalar{b}; }

const std::set<Kind> kAll{Kind::global, Kind::project, Kind::agent, Kind::baseImage};
const std::set<Kind> kGlobal{Kind::global};
const std::set<Kind> kProject{Kind::project};
const std::set<Kind> kBoth{Kind::global, Kind::project};

Rule row(std::string id, const std::set<Kind>& kinds, std::string path, Condition condition, std::string feature,
         std::string instead, std::string source) {
  GateKeyPattern pattern(path);
  return Rule{std::move(id),      kinds,          std::move(path),   std::move(condition),
              std::move(feature), std::move(instead), std::move(source), std::move(pattern)};
}

// Whether a finite float lies beyond every 64-bit integer upwards, compared without a cast.
bool floatAboveEveryInteger(double d) { return std::isfinite(d) && std::floor(d) == d && d >= 9223372036854775808.0; }

// The walk hands out a repeated key with the first one's own text, so bytes suffice here and
// spare a Unicode normalisation per node.
struct BytePathHash {
  std::size_t operator()(const KeyPath& path) const noexcept {
    std::size_t h = path.size();
    for (const auto& c : path.components()) {
      const std::size_t part = c.isKey() ? std::hash<std::string>{}(c.keyText()) : std::hash<std::int64_t>{}(c.indexValue());
      h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

}  // namespace

std::string_view rawText(Kind kind) {
  switch (kind) {
    case Kind::global: return "Global";
    case Kind::project: return "Project";
    case Kind::agent: return "Agent";
    case Kind::baseImage: return "BaseImage";
  }
  return "";
}

std::optional<Kind> kindFrom(std::string_view text) {
  for (Kind k : allKinds)
    if (rawText(k) == text) return k;
  return std::nullopt;
}

std::optional<Scalar> Scalar::of(const ConfigNode& node) {
  if (auto b = node.boolValue()) return Scalar{*b};
  if (const std::string* s = node.stringValue()) return Scalar{*s};
  if (auto n = node.wholeNumber()) return Scalar{*n};
  return std::nullopt;
}

std::string Scalar::description() const {
  if (const auto* s = std::get_if<std::string>(&value)) return "\"" + *s + "\"";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::to_string(std::get<std::int64_t>(value));
}

bool Condition::refuses(const ConfigNode& node) const {
  switch (kind) {
    case C::present: return true;
    case C::nonEmpty:
      if (node.isNull()) return false;
      if (const auto* items = node.sequence()) return !items->empty();
      if (const auto* entries = node.entries()) return !entries->empty();
      return true;
    case C::equals: {
      auto s = Scalar::of(node);
      return s && scalar && *s == *scalar;
    }
    case C::notEquals: {
      auto s = Scalar::of(node);
      return s && scalar && s->value.index() == scalar->value.index() && *s != *scalar;
    }
    case C::greaterThan: {
      if (auto n = node.wholeNumber()) return *n > bound;
      // A whole float past the 64-bit range is greater than every bound; one with a fraction stays unjudged.
      if (auto d = node.doubleValue(); d && node.kind() == ConfigNode::Kind::floating) return floatAboveEveryInteger(*d);
      return false;
    }
  }
  return false;
}

Rule agentEnabled(const std::vector<std::string>& agentIDs) {
  std::vector<std::string> sorted = agentIDs;
  std::sort(sorted.begin(), sorted.end());
  std::string names;
  for (std::size_t i = 0; i < sorted.size(); ++i) names += (i ? ", " : "") + sorted[i];
  return row("agent-enabled", kGlobal, "agents.<id other than " + names + ">.enabled", equals(flag(true)),
             "agents without a definition in this version of Nimbar", "set enabled: false, or remove the entry",
             "ADR 0006 Agents; amendment C59; spec 5.16, 12.4 to 12.6");
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = [] {
    std::vector<std::string> bundled;
    for (const auto& id : V1Defaults::bundledAgentIDs()) bundled.emplace_back(id);
    // clang-format off
    return std::vector<Rule>{
      row("kind-agent", kAll, "kind", equals(text("Agent")), "Agent configuration files", "put the run settings in the Global or the Project file", "ADR 0006 Agents and Configuration; spec 13.2"),
      row("kind-baseimage", kAll, "kind", equals(text("BaseImage")), "custom base images", "use image.packages, image.steps and image.verify in the Project file", "ADR 0006 Images; spec 13.2, 8.3"),
      row("project-agent-run", kProject, "agents.<id>.run", present(), "the Project level for one agent", "move these keys to the run section of this file", "amendment B13; spec 13.3"),
      agentEnabled(bundled),
      row("import-settings", kBoth, "run.agent.importSettings", equals(flag(true)), "import of host settings", "set false, or remove it", "ADR 0006 Agents; spec 12.1"),
      row("image-os-macos", kProject, "image.os", equals(text("macos")), "the macOS guest", "use linux", "ADR 0006 Guest system; spec 8.10"),
      row("packages-brew", kProject, "image.packages.brew", nonEmpty(), "brew packages, which need the macOS guest", "use image.packages.apt", "ADR 0006 Guest system; spec 8.4"),
      row("warm-macos", kGlobal, "vm.warm.macos", greaterThan(0), "the macOS guest and warm VMs", "set 0, or remove it", "ADR 0006 Guest system and Images; spec 8.9"),
      row("warm-linux", kGlobal, "vm.warm.linux", greaterThan(0), "warm VMs", "set 0, or remove it", "ADR 0006 Images; spec 8.9"),
      row("guest-user", kBoth, "run.guest.user", notEquals(text("agent")), "root and declared users", "use agent", "ADR 0006 Guest user; spec 7.6"),
      row("image-users", kProject, "image.users", nonEmpty(), "declared users", "remove it; runs use the agent user", "ADR 0006 Guest user and Images; spec 8.4"),
      row("filesystem-direct", kBoth, "run.filesystem.mode", equals(text("direct")), "Direct mount", "use isolated", "ADR 0006 Filesystem; spec 9.12"),
      row("filesystem-direct-section", kBoth, "run.filesystem.direct", nonEmpty(), "Direct mount", "remove run.filesystem.direct", "ADR 0006 Filesystem; spec 9.12"),
      row("profile-direct", kBoth, "run.profile", equals(text("direct")), "the direct profile, which needs Direct mount", "use strict or open-network", "ADR 0006 consequences; spec 7.3"),
      row("profile-full-access", kBoth, "run.profile", equals(text("full-access")), "the full-access profile, which needs Direct mount and root", "use strict or open-network", "ADR 0006 consequences; spec 7.3"),
      row("apply-automatic", kBoth, "run.changes.apply", equals(text("automatic")), "automatic apply", "use manual", "ADR 0006 Change handling; spec 9.9"),
      row("apply-limits", kBoth, "run.changes.limits", nonEmpty(), "the limits of automatic apply", "remove run.changes.limits", "ADR 0006 Change handling; spec 9.9"),
      row("review-turn-end", kBoth, "run.changes.review", equals(text("turn-end")), "review at turn end", "use run-end", "spec 13.4, OD-2"),
      row("rule-tcp", kBoth, "run.network.allow[*].protocol", equals(text("tcp")), "tcp rules", "use protocol: http, or remove the rule", "ADR 0006 Network; spec 10.4"),
      row("build-rule-tcp", kProject, "image.build.network.allow[*].protocol", equals(text("tcp")), "tcp rules", "use protocol: http, or remove the rule", "ADR 0006 Network; spec 10.4"),
      row("quic", kBoth, "run.network.quic", equals(flag(true)), "QUIC; it is blocked and recorded", "set false, or remove it", "ADR 0006 Network; spec 10.5"),
      row("auto-memory-apply", kBoth, "auto.memory", equals(text("apply")), "applying advice on memory; memory has no rules yet", "use suggest or off, or remove it", "amendment C45; not in spec 13.4"),
      row("registry-cooldown", kBoth, "run.network.registry.cooldownDays", greaterThan(0), "the package cooldown", "remove it", "ADR 0006 Supply chain; spec 10.9"),
      row("registry-install-scripts", kBoth, "run.network.registry.installScripts", equals(flag(false)), "blocking install scripts", "remove it; install scripts are not blocked in this version", "ADR 0006 Supply chain; spec 10.9"),
      row("canaries", kGlobal, "security.canaries", equals(flag(true)), "canary files", "set false, or remove it", "ADR 0006 Record; spec 7.8"),
      row("pause-on-canary", kGlobal, "security.pauseOnCanary", equals(flag(true)), "monitor pause rules", "set false, or remove it", "ADR 0006 Record; spec 7.10"),
      row("image-base", kProject, "image.base", notEquals(text("ubuntu-24.04")), "custom base images", "use ubuntu-24.04, or remove it", "ADR 0006 Images; spec 8.3"),
      row("image-runtimes", kProject, "image.runtimes", nonEmpty(), "the typed image section runtimes", "install runtimes in image.steps", "ADR 0006 Images; spec 8.4"),
      row("image-tools", kProject, "image.tools", nonEmpty(), "the typed image section tools", "download and install tools in image.steps", "ADR 0006 Images; spec 8.4"),
      row("image-env", kProject, "image.env", nonEmpty(), "the typed image section env", "use run.env, or write /etc/environment in image.steps", "ADR 0006 Images; spec 8.4"),
      row("image-files", kProject, "image.files", nonEmpty(), "the typed image section files", "remove it", "ADR 0006 Images; spec 8.4"),
      row("concurrent-builds", kGlobal, "images.concurrentBuilds", greaterThan(1), "concurrent builds", "use 1", "ADR 0006 Images; spec 8.4"),
    };
    // clang-format on
  }();
  return table;
}

std::vector<Finding> findings(const ConfigNode& root) {
  const ConfigNode* kindNode = root["kind"];
  if (kindNode == nullptr || kindNode->stringValue() == nullptr) return {};
  const auto kind = kindFrom(*kindNode->stringValue());
  if (!kind) return {};
  // A pattern matches only paths of its own length: the rules wait by length, so a path meets
  // only the few it can match.
  std::vector<std::vector<const Rule*>> active;
  for (const auto& rule : rules()) {
    if (!rule.kinds.contains(*kind)) continue;
    const std::size_t length = rule.pattern.steps().size();
    if (active.size() <= length) active.resize(length + 1);
    active[length].push_back(&rule);
  }
  std::vector<Finding> out;
  // The walk is depth first, so everything below a reported key follows it at once: the last
  // reported (or hidden) path answers for those. A repeated key comes back under the same path
  // later with the first one's key text, so the set of reported paths hashes plain bytes.
  std::unordered_set<KeyPath, BytePathHash> reported;
  std::optional<KeyPath> last;
  auto below = [](const KeyPath& path, const KeyPath& prefix) {
    const auto& a = path.components();
    const auto& b = prefix.components();
    return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
  };
  root.walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark* keyMark) {
    if (path.isRoot()) return;
    if (last && below(path, *last)) return;
    if (!reported.empty() && reported.contains(path)) {
      last = path;
      return;
    }
    const std::size_t length = path.components().size();
    if (length >= active.size()) return;
    bool any = false;
    for (const Rule* rule : active[length]) {
      if (!rule->pattern.matches(path) || !rule->condition.refuses(node)) continue;
      out.push_back(Finding{rule, path,
                            ConfigNode::Located{node, keyMark ? std::optional<SourceMark>(*keyMark) : std::nullopt}});
      any = true;
    }
    if (any) {
      reported.insert(path);
      last = path;
    }
  });
  return out;
}

Diagnostic diagnostic(const Finding& finding) {
  const Rule& rule = *finding.rule;
  const auto scalar = Scalar::of(finding.located.node);
  const bool showValue = rule.condition.namesValue() && scalar.has_value();
  const SourceMark& at = showValue || !finding.located.keyMark ? finding.located.valueMark() : *finding.located.keyMark;
  std::string problem = std::string(notAvailable) + " (" + rule.feature + ")";
  if (showValue) problem = scalar->description() + " is " + problem;
  return Diagnostic(at.file, at.line, at.column, finding.path.description(), std::move(problem), rule.instead);
}

std::vector<Diagnostic> check(const ConfigNode& root) {
  std::vector<Diagnostic> out;
  for (const auto& f : findings(root)) out.push_back(diagnostic(f));
  return out;
}

}  // namespace VersionGate
}  // namespace nimbar::config
