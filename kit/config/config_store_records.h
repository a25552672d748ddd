// What the configuration store hands the app's settings pages: one settings file as read, the
// outcome of a save, and the two answers its conflict messages offer. Every key is required when
// read; unknown keys are ignored. `hash` ties a read to the next save (the base hash).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"
#include "kit/config/config_kind.h"
#include "kit/foundation/diagnostic.h"
#include "kit/foundation/error_json.h"

namespace nimbar {

struct ConfigFileText {
  std::string path;
  ConfigKind kind = ConfigKind::global;
  bool exists = false;
  std::string text;  // the bytes as UTF-8, bad sequences as U+FFFD; "" when absent
  std::string hash;  // SHA-256 of the bytes on disk; "" when absent
  std::vector<Diagnostic> diagnostics;
  bool operator==(const ConfigFileText&) const = default;
};

struct ConfigSaveResult {
  std::string path;
  std::string hash;  // SHA-256 of the bytes written
  bool operator==(const ConfigSaveResult&) const = default;
};

enum class ConfigConflictChoice { reload, overwrite };

constexpr auto enumOf(std::type_identity<ConfigConflictChoice>) {
  using enum ConfigConflictChoice;
  return codec::enumeration<ConfigConflictChoice>("ConfigConflictChoice", {{reload, "Reload"}, {overwrite, "Overwrite"}});
}

constexpr std::string_view rawText(ConfigConflictChoice c) {
  return c == ConfigConflictChoice::reload ? "Reload" : "Overwrite";
}

// Exactly "Reload" or "Overwrite", letter case counting.
constexpr std::optional<ConfigConflictChoice> configConflictChoice(std::string_view raw) {
  if (raw == "Reload") return ConfigConflictChoice::reload;
  if (raw == "Overwrite") return ConfigConflictChoice::overwrite;
  return std::nullopt;
}

inline constexpr codec::RecordRules kConfigStoreRecordRules{
    .refuseUnknownKeys = false, .omitEmptyLists = false, .nullIsAbsent = true};

constexpr auto recordOf(std::type_identity<ConfigFileText>) {
  using R = ConfigFileText;
  return codec::record<R>(kConfigStoreRecordRules, codec::field("diagnostics", &R::diagnostics),
                          codec::field("exists", &R::exists), codec::field("hash", &R::hash),
                          codec::field("kind", &R::kind), codec::field("path", &R::path), codec::field("text", &R::text));
}

constexpr auto recordOf(std::type_identity<ConfigSaveResult>) {
  using R = ConfigSaveResult;
  return codec::record<R>(kConfigStoreRecordRules, codec::field("hash", &R::hash), codec::field("path", &R::path));
}

}  // namespace nimbar
