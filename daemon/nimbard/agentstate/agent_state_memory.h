// The agent's memory files (Markdown below its memory folders) taken out of a saved state without
// restoring it, capped in count and bytes, with a bounded cache keyed by the identity and times of
// the very descriptor that was read.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"

namespace nimbar::agentstate {

struct AgentStateMemoryFile {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string bytes;  // the first bytes of the file, at most the reader's cap
  bool truncated() const noexcept { return bytes.size() < sizeBytes; }
  bool operator==(const AgentStateMemoryFile&) const = default;
};

struct AgentStateMemory {
  std::vector<AgentStateMemoryFile> files;
  SavedAt savedAt{};
  std::int64_t leftOut = 0;  // matched but not returned: path rule or count cap
  bool operator==(const AgentStateMemory&) const = default;
};

struct MemoryDeclaration {
  std::string id;
  bool homeBased = false;
  std::string path;
};

class AgentStateMemoryCache {
 public:
  // Texts are kept in NFC, so canonically equal keys are equal and hash equally. The device is a
  // whole dev_t.
  struct Key {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified[2] = {0, 0};
    std::int64_t changed[2] = {0, 0};
    std::string projectID;
    std::string agentID;
    std::vector<std::string> persist;
    std::vector<std::string> memoryPaths;
    std::optional<std::string> only;
    std::int64_t maxFileBytes = 0;
    std::int64_t maxFiles = 0;

    // Brings every text to NFC (invalid UTF-8 stays as it is).
    void normalise();
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  explicit AgentStateMemoryCache(std::int64_t maxEntries = 64, std::int64_t maxBytes = 32 << 20)
      : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  std::optional<AgentStateMemory> get(const Key& key);
  void put(const Key& key, AgentStateMemory memory);
  std::int64_t count() const;
  std::int64_t hits() const;
  std::int64_t bytes() const;

  // The held bytes of the files plus their path lengths: a budget of memory, so the bytes kept,
  // not the files' full sizes.
  static std::int64_t sizeOf(const AgentStateMemory& memory) noexcept;

 private:
  struct Entry {
    AgentStateMemory memory;
    std::int64_t bytes;
    std::list<Key>::iterator position;
  };
  const std::int64_t maxEntries_;
  const std::int64_t maxBytes_;
  mutable std::mutex lock_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> order_;  // oldest first
  std::int64_t bytes_ = 0;
  std::int64_t hitCount_ = 0;
};

class AgentStateMemoryReader {
 public:
  AgentStateMemoryReader(AgentStateStore store, std::int64_t maxFileBytes, std::int64_t maxFiles,
                         std::shared_ptr<AgentStateMemoryCache> cache);

  // The paths of home-based declarations whose id has a "-"-separated piece "memory".
  static std::vector<std::string> memoryPaths(std::span<const MemoryDeclaration> declarations);
  // A valid ".md" path strictly below one of the memory paths (byte comparison).
  static bool isMemory(std::string_view path, std::span<const std::string> memoryPaths);

  // Nothing when the project and agent have no saved state.
  std::optional<AgentStateMemory> read(std::string_view projectID, std::string_view agentID,
                                       std::span<const std::string> persist, std::span<const std::string> memoryPaths,
                                       std::optional<std::string_view> only = std::nullopt) const;

 private:
  AgentStateStore store_;
  std::int64_t maxFileBytes_;
  std::int64_t maxFiles_;
  std::shared_ptr<AgentStateMemoryCache> cache_;
};

}  // namespace nimbar::agentstate
