// Where every value of an effective configuration came from: the level and position that wrote
// it (`ValueOrigin`), the values later levels replaced (`OverriddenValue`), the account of one
// key (`KeyOrigin`) and the ordered map of every key's account (`EffectiveOrigins`). Their JSON
// form is in `value_origin_json.h`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/key_path.h"
#include "config/model/not_applicable.h"
#include "config/model/security_profile.h"
#include "config/model/source_mark.h"
#include "kit/config/config_level.h"

namespace nimbar::config {

struct ValueOrigin {
  ConfigLevel level = ConfigLevel::default_;
  SourceMark mark;                         // where the value stands
  std::optional<SourceMark> keyMark;       // where its own key stands, when one names it
  std::optional<SecurityProfile> profile;  // set when a profile's expansion wrote the value

  bool operator==(const ValueOrigin&) const = default;
  std::size_t hash() const noexcept;
};

struct OverriddenValue {
  ValueOrigin origin;
  ConfigNode value;
  bool operator==(const OverriddenValue&) const = default;
};

struct KeyOrigin {
  ValueOrigin origin;
  std::vector<OverriddenValue> overridden;  // oldest first
  std::optional<NotApplicable> notApplicable;

  ConfigLevel level() const noexcept { return origin.level; }
  bool operator==(const KeyOrigin&) const = default;
};

class EffectiveOrigins {
 public:
  EffectiveOrigins() = default;
  // The first account of each path, in the order of first arrival; later pairs for a path that
  // already has one are dropped.
  explicit EffectiveOrigins(std::vector<std::pair<KeyPath, KeyOrigin>> pairs);

  const KeyOrigin* operator[](const KeyPath& path) const;
  // A text that is no key path finds nothing.
  const KeyOrigin* operator[](std::string_view text) const;

  const std::vector<KeyPath>& paths() const noexcept { return paths_; }
  // The account of each path, at the same position as in `paths`.
  const std::vector<KeyOrigin>& accounts() const noexcept { return records_; }
  // (path, account) in the order of `paths`.
  std::vector<std::pair<KeyPath, KeyOrigin>> all() const;
  std::size_t count() const noexcept { return paths_.size(); }

  // Same paths in the same order with equal accounts.
  bool operator==(const EffectiveOrigins& other) const;

 private:
  const KeyOrigin* find(const KeyPath& path) const;

  std::vector<KeyPath> paths_;
  std::vector<KeyOrigin> records_;                           // beside `paths_`
  std::vector<std::pair<std::size_t, std::size_t>> index_;  // (path hash, position), sorted
};

}  // namespace nimbar::config

template <>
struct std::hash<nimbar::config::ValueOrigin> {
  std::size_t operator()(const nimbar::config::ValueOrigin& o) const noexcept { return o.hash(); }
};
