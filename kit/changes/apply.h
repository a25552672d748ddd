// The record of one apply of a change set to the project folder: which apply, for which run and
// change set, when, every file operation it carried out with the file's state before and after,
// and when it was undone. It stays in the daemon; the database keeps `files` as a JSON array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"

namespace nimbar {

enum class ApplyMode : std::uint8_t { automatic, manual };

constexpr auto enumOf(std::type_identity<ApplyMode>) {
  using enum ApplyMode;
  return codec::enumeration<ApplyMode>("ApplyMode", {{automatic, "auto"}, {manual, "manual"}});
}

struct ApplyFileEntry {
  std::string path;
  std::optional<std::string> preHash;  // absent when no regular file was there
  std::optional<std::string> postHash;  // absent after a deletion
  std::optional<std::int64_t> preMode;
  std::optional<std::int64_t> postMode;

  bool operator==(const ApplyFileEntry&) const = default;
};

constexpr auto recordOf(std::type_identity<ApplyFileEntry>) {
  using R = ApplyFileEntry;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("path", &R::path),
                          codec::field("postHash", &R::postHash),
                          codec::field("postMode", &R::postMode),
                          codec::field("preHash", &R::preHash),
                          codec::field("preMode", &R::preMode));
}

struct Apply {
  std::string id;  // lowercase UUID
  RunID runId;
  std::string changesetId;
  ApplyMode mode = ApplyMode::manual;
  std::int64_t ts = 0;
  std::vector<ApplyFileEntry> files;
  std::optional<std::int64_t> undoneAt;

  bool operator==(const Apply&) const = default;
};

constexpr auto recordOf(std::type_identity<Apply>) {
  return codec::record<Apply>(codec::kPlainRules,
                              codec::field("changesetId", &Apply::changesetId),
                              codec::field("files", &Apply::files),
                              codec::field("id", &Apply::id),
                              codec::field("mode", &Apply::mode),
                              codec::field("runId", &Apply::runId),
                              codec::field("ts", &Apply::ts),
                              codec::field("undoneAt", &Apply::undoneAt));
}

}  // namespace nimbar
