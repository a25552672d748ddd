// The memory notebooks of memory links: one folder of small Markdown files per link under
// "<data folder>/memory/<mlink_ id>", opened from the data folder down without following links,
// written by temporary file, fsync and rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/agentstate/memory_text.h"
#include "kit/foundation/identifiers.h"
#include "kit/io/unique_fd.h"
#include "kit/memory/memory_limits.h"

namespace nimbar::agentstate {

struct MemoryNotebookFile {
  std::string name;
  std::int64_t sizeBytes = 0;
  bool operator==(const MemoryNotebookFile&) const = default;
};

class MemoryNotebookStore {
 public:
  static constexpr std::int64_t maxFileBytes = MemoryLimits::maxTextBytes;
  static constexpr std::int64_t maxFiles = MemoryLimits::maxFilesPerRow;

  explicit MemoryNotebookStore(std::string storageRoot) : storageRoot_(std::move(storageRoot)) {}

  // Sorted by name; empty when the link has no notebook.
  std::vector<MemoryNotebookFile> files(const MemoryLinkID& link) const;
  std::optional<std::string> read(const MemoryLinkID& link, std::string_view name) const;
  // MemoryText::hash of the file's text; of the empty text when the file does not exist.
  std::string hash(const MemoryLinkID& link, std::string_view name) const;
  // Stores the cleaned text (at most 64 KiB after cleaning).
  void write(const MemoryLinkID& link, std::string_view name, std::string_view text) const;
  void remove(const MemoryLinkID& link, std::string_view name) const;
  // The notebook as one text for a run: "## name" sections in name order, cut to `maxBytes`
  // with a note; nothing when the notebook has no files.
  std::optional<MemoryText::Prefix> copyText(const MemoryLinkID& link,
                                             std::int64_t maxBytes = MemoryLimits::maxNotebookCopyBytes) const;
  void removeNotebook(const MemoryLinkID& link) const;

 private:
  std::optional<UniqueFd> openParent(bool create) const;
  std::optional<UniqueFd> openFolder(const MemoryLinkID& link, bool create) const;

  std::string storageRoot_;
};

}  // namespace nimbar::agentstate
