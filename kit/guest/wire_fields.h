// Typed, strict access to the members of one object of a guest message. The constructor admits
// only the exact expected member names; each reader names the member and the shape it expects,
// and refuses anything else with a sentence under the object's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/codec/bytes.h"
#include "kit/codec/enum_table.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json.h"
#include "kit/guest/wire_value.h"

namespace nimbar {

struct ManifestPackage;
struct ManifestEntry;
struct ManifestSetuidFile;
struct ContextListedFile;
struct RunHomeFile;
struct RunSystemFile;
struct RunContextFile;
struct RunVolume;

class WireFields {
 public:
  // Refuses the first member (in ascending name order) outside `keys` as an unknown field, then
  // the first name of `keys` (ascending) without a member as a missing field.
  WireFields(WireValue::Object members, std::string context, std::span<const std::string_view> keys);
  WireFields(WireValue::Object members, std::string context, std::initializer_list<std::string_view> keys)
      : WireFields(std::move(members), std::move(context), std::span<const std::string_view>(keys.begin(), keys.size())) {}

  const std::string& context() const noexcept { return context_; }
  const WireValue::Object& members() const noexcept { return members_; }

  // The member's value; null when there is no such member.
  const WireValue& value(std::string_view name) const;
  // "\"<name>\" is <kind found>, not <expected>" under this context.
  GuestWireRefusal wrongKind(std::string_view name, const WireValue& found, std::string_view expected) const;
  GuestWireRefusal refusal(std::string_view detail) const;

  std::int64_t integer(std::string_view name) const;
  std::string string(std::string_view name) const;
  bool boolean(std::string_view name) const;

  template <codec::TabledEnum E>
  E choice(std::string_view name) const {
    const std::string text = string(name);
    if (auto e = enumFrom<E>(text)) return *e;
    std::string list;
    for (const auto& c : codec::kEnumTable<E>.cases) {
      if (!list.empty()) list += ", ";
      list += c.text;
    }
    throw refusal("\"" + std::string(name) + "\" is " + WireJSON::quoted(text) + ", not one of " + list);
  }

  // A list of at most `limit` entries.
  const WireValue::Array& array(std::string_view name, std::int64_t limit) const;
  // A list of at most `limit` objects, each admitted with `keys` under "<context> <name>".
  std::vector<WireFields> objects(std::string_view name, std::int64_t limit,
                                  std::initializer_list<std::string_view> keys) const;
  std::vector<std::string> strings(std::string_view name, std::int64_t limit) const;
  std::vector<std::int64_t> integers(std::string_view name, std::int64_t limit) const;
  std::map<std::string, std::string> stringMap(std::string_view name, std::int64_t limit) const;
  WireFields object(std::string_view name, std::initializer_list<std::string_view> keys) const;

  // Canonical standard base64 text.
  Bytes base64(std::string_view name) const;
  // The same, refusing before decoding a text longer than the encoding of `limit` bytes.
  Bytes base64(std::string_view name, std::int64_t limit) const;

  // Lists of typed records; each is defined beside its record.
  std::vector<ManifestPackage> packages(std::string_view name, std::int64_t limit) const;
  std::vector<ManifestEntry> entries(std::string_view name, std::int64_t limit) const;
  std::vector<ManifestSetuidFile> setuidFiles(std::string_view name, std::int64_t limit) const;
  std::vector<ContextListedFile> contextListedFiles(std::string_view name, std::int64_t limit) const;
  std::vector<RunHomeFile> homeFiles(std::string_view name, std::int64_t limit) const;
  std::vector<RunSystemFile> systemFiles(std::string_view name, std::int64_t limit) const;
  std::vector<RunContextFile> contextFiles(std::string_view name, std::int64_t limit) const;
  std::vector<RunVolume> volumes(std::string_view name, std::int64_t limit) const;

 private:
  WireValue::Object members_;
  std::string context_;
};

}  // namespace nimbar
