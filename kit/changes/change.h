// A Change: one changed path of a change set, what happened to it between the run's baseline and
// the compared workspace state, the facts that matter for review and apply, and the decision made
// about it. The record holds data only; the change service moves its decision.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/codec/record.h"

namespace nimbar {

enum class ChangeKind : std::uint8_t { added, modified, modeChanged, deleted, renamed, typeChanged };

constexpr auto enumOf(std::type_identity<ChangeKind>) {
  using enum ChangeKind;
  return codec::enumeration<ChangeKind>("ChangeKind", {{added, "added"},
                                                       {modified, "modified"},
                                                       {modeChanged, "mode-changed"},
                                                       {deleted, "deleted"},
                                                       {renamed, "renamed"},
                                                       {typeChanged, "type-changed"}});
}

enum class ChangeDecision : std::uint8_t { pending, held, applied, skipped, discarded };

constexpr auto enumOf(std::type_identity<ChangeDecision>) {
  using enum ChangeDecision;
  return codec::enumeration<ChangeDecision>(
      "ChangeDecision",
      {{pending, "pending"}, {held, "held"}, {applied, "applied"}, {skipped, "skipped"}, {discarded, "discarded"}});
}

enum class ChangeFlag : std::uint8_t {
  protected_,
  executableAdded,
  symlink,
  special,
  hiddenChars,
  large,
  binary,
  ignored,
  notAppliable,
};

constexpr auto enumOf(std::type_identity<ChangeFlag>) {
  using enum ChangeFlag;
  return codec::enumeration<ChangeFlag>("ChangeFlag", {{protected_, "protected"},
                                                       {executableAdded, "executableAdded"},
                                                       {symlink, "symlink"},
                                                       {special, "special"},
                                                       {hiddenChars, "hiddenChars"},
                                                       {large, "large"},
                                                       {binary, "binary"},
                                                       {ignored, "ignored"},
                                                       {notAppliable, "notAppliable"}});
}

// Flags order by their raw texts, byte by byte: the one fixed order of stored flag lists and of
// the apply planner's sort keys.
constexpr bool operator<(ChangeFlag a, ChangeFlag b) { return enumText(a) < enumText(b); }

// A set of flags, iterated in raw-text order. In JSON an array of raw texts in no fixed order; a
// repeated text counts once.
using ChangeFlags = std::set<ChangeFlag>;

ChangeFlags readJSON(std::type_identity<ChangeFlags>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const ChangeFlags& flags, codec::Writer& w);

struct Change {
  std::string changesetId;
  std::string path;  // stored form (see storedPath)
  ChangeKind kind = ChangeKind::added;
  ChangeFlags flags;
  std::optional<std::string> oldPath;
  std::optional<std::string> reason;
  std::optional<std::string> baseHash;
  std::optional<std::string> agentHash;
  std::optional<std::int64_t> mode;
  ChangeDecision decision = ChangeDecision::pending;

  bool operator==(const Change&) const = default;
};

constexpr auto recordOf(std::type_identity<Change>) {
  return codec::record<Change>(codec::kPlainRules,
                               codec::field("agentHash", &Change::agentHash),
                               codec::field("baseHash", &Change::baseHash),
                               codec::field("changesetId", &Change::changesetId),
                               codec::field("decision", &Change::decision),
                               codec::field("flags", &Change::flags),
                               codec::field("kind", &Change::kind),
                               codec::field("mode", &Change::mode),
                               codec::field("oldPath", &Change::oldPath),
                               codec::field("path", &Change::path),
                               codec::field("reason", &Change::reason));
}

// Stored form of a relative path's bytes: the text itself when it is valid UTF-8, otherwise
// "/base64:" and the Base64 of the bytes (the leading "/" sets it apart from every relative path).
std::string storedPath(std::string_view pathBytes);
// The bytes of a stored form; none when a "/base64:" form does not decode.
std::optional<std::string> pathBytes(std::string_view stored);

}  // namespace nimbar
