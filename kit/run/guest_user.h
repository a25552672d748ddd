// The user an agent runs as inside the guest. Any name is allowed here; the run start decides
// which names it accepts.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "kit/codec/record.h"

namespace nimbar {

struct GuestUser {
  std::string name;

  GuestUser() = default;
  GuestUser(std::string n) : name(std::move(n)) {}  // NOLINT: a name converts implicitly
  GuestUser(const char* n) : name(n) {}             // NOLINT

  static const GuestUser agent;
  static const GuestUser root;

  bool isAgent() const { return name == "agent"; }
  bool isRoot() const { return name == "root"; }

  bool operator==(const GuestUser&) const = default;
};

inline const GuestUser GuestUser::agent{"agent"};
inline const GuestUser GuestUser::root{"root"};

// JSON form: the bare name, never an object.
inline GuestUser readJSON(std::type_identity<GuestUser>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_string()) r.typeMismatch("String", j);
  return GuestUser{j.get_ref<const std::string&>()};
}
inline codec::Json writeJSON(const GuestUser& u, codec::Writer& w) { return codec::writeValue(u.name, w); }

}  // namespace nimbar

template <>
struct std::hash<nimbar::GuestUser> {
  std::size_t operator()(const nimbar::GuestUser& u) const noexcept { return std::hash<std::string>{}(u.name); }
};
