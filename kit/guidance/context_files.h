// Requests and replies with which the app lists a running agent's context entries (files and
// folders its agent definition names) and reads the start of one listed file. The daemon asks the
// run's VM afresh on every call and keeps each listing within the bounds below; the records
// themselves check nothing.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/enum_table.h"
#include "kit/codec/record.h"

namespace nimbar {

// The folder in the VM an entry's path is taken from.
enum class ContextEntryBase : std::uint8_t { home, workspace };

constexpr auto enumOf(std::type_identity<ContextEntryBase>) {
  using enum ContextEntryBase;
  return codec::enumeration<ContextEntryBase>("ContextEntryBase", {{home, "home"}, {workspace, "workspace"}});
}

// The outcome of listing one entry in the VM.
enum class ContextEntryStatus : std::uint8_t { ok, notFound, refused, failed };

constexpr auto enumOf(std::type_identity<ContextEntryStatus>) {
  using enum ContextEntryStatus;
  return codec::enumeration<ContextEntryStatus>(
      "ContextEntryStatus", {{ok, "ok"}, {notFound, "notFound"}, {refused, "refused"}, {failed, "failed"}});
}

struct ContextFileItem {
  std::string name;  // path within a folder entry, parts joined by "/"; empty for a one-file entry
  std::int64_t size = 0;
  bool operator==(const ContextFileItem&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextFileItem>) {
  return codec::record<ContextFileItem>(codec::kPlainRules,
                                        codec::field("name", &ContextFileItem::name),
                                        codec::field("size", &ContextFileItem::size));
}

struct ContextEntryListing {
  std::string id;     // from the agent definition; the key for reading one of its files
  std::string title;
  ContextEntryBase base = ContextEntryBase::home;
  bool folder = false;
  ContextEntryStatus status = ContextEntryStatus::ok;
  std::vector<ContextFileItem> files;  // empty unless the status is ok
  bool operator==(const ContextEntryListing&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextEntryListing>) {
  return codec::record<ContextEntryListing>(codec::kPlainRules,
                                            codec::field("base", &ContextEntryListing::base),
                                            codec::field("files", &ContextEntryListing::files).keepEmpty(),
                                            codec::field("folder", &ContextEntryListing::folder),
                                            codec::field("id", &ContextEntryListing::id),
                                            codec::field("status", &ContextEntryListing::status),
                                            codec::field("title", &ContextEntryListing::title));
}

struct ContextFilesRequest {
  std::string runId;
  bool operator==(const ContextFilesRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextFilesRequest>) {
  return codec::record<ContextFilesRequest>(codec::kPlainRules, codec::field("runId", &ContextFilesRequest::runId));
}

struct ContextFilesReply {
  std::vector<ContextEntryListing> entries;  // in the agent definition's order
  bool operator==(const ContextFilesReply&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextFilesReply>) {
  return codec::record<ContextFilesReply>(codec::kPlainRules,
                                          codec::field("entries", &ContextFilesReply::entries).keepEmpty());
}

struct ContextFileRequest {
  std::string runId;
  std::string entry;       // the id of a listed entry
  std::int64_t index = 0;  // the file's position in the entry's fresh listing; 0 for a one-file entry
  bool operator==(const ContextFileRequest&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextFileRequest>) {
  return codec::record<ContextFileRequest>(codec::kPlainRules,
                                           codec::field("entry", &ContextFileRequest::entry),
                                           codec::field("index", &ContextFileRequest::index),
                                           codec::field("runId", &ContextFileRequest::runId));
}

struct ContextFileReply {
  std::string text;  // the start of the file, cleaned of unsafe characters
  std::int64_t size = 0;
  bool truncated = false;  // fewer bytes were read than `size`
  bool operator==(const ContextFileReply&) const = default;
};

constexpr auto recordOf(std::type_identity<ContextFileReply>) {
  return codec::record<ContextFileReply>(codec::kPlainRules,
                                         codec::field("size", &ContextFileReply::size),
                                         codec::field("text", &ContextFileReply::text),
                                         codec::field("truncated", &ContextFileReply::truncated));
}

}  // namespace nimbar
