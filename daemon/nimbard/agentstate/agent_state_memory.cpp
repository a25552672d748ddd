#include "daemon/nimbard/agentstate/agent_state_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "kit/io/unique_fd.h"
#include "kit/memory/memory_limits.h"
#include "kit/unicode/unicode.h"

namespace nimbar::agentstate {

namespace {

using Code = NimbarError::Code;

void toNFC(std::string& text) {
  if (auto nfc = unicode::toNFC(text)) text = std::move(*nfc);
}

void mix(std::size_t& seed, std::size_t value) noexcept { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

}  // namespace

void AgentStateMemoryCache::Key::normalise() {
  toNFC(projectID);
  toNFC(agentID);
  for (auto& p : persist) toNFC(p);
  for (auto& p : memoryPaths) toNFC(p);
  if (only) toNFC(*only);
}

std::size_t AgentStateMemoryCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t seed = 0;
  const std::hash<std::string> text;
  for (const std::uint64_t v : {key.device, key.inode}) mix(seed, std::hash<std::uint64_t>{}(v));
  for (const std::int64_t v : {key.size, key.modified[0], key.modified[1], key.changed[0], key.changed[1],
                               key.maxFileBytes, key.maxFiles})
    mix(seed, std::hash<std::int64_t>{}(v));
  mix(seed, text(key.projectID));
  mix(seed, text(key.agentID));
  mix(seed, key.persist.size());
  for (const auto& p : key.persist) mix(seed, text(p));
  mix(seed, key.memoryPaths.size());
  for (const auto& p : key.memoryPaths) mix(seed, text(p));
  mix(seed, key.only ? text(*key.only) + 1 : 0);
  return seed;
}

std::int64_t AgentStateMemoryCache::sizeOf(const AgentStateMemory& memory) noexcept {
  std::int64_t size = 0;
  for (const auto& f : memory.files) size += static_cast<std::int64_t>(f.bytes.size() + f.path.size());
  return size;
}

std::optional<AgentStateMemory> AgentStateMemoryCache::get(const Key& key) {
  std::lock_guard guard(lock_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  ++hitCount_;
  return it->second.memory;
}

void AgentStateMemoryCache::put(const Key& key, AgentStateMemory memory) {
  const std::int64_t size = sizeOf(memory);
  if (size > maxBytes_ || maxEntries_ <= 0) return;
  std::lock_guard guard(lock_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.position);
    entries_.erase(it);
  }
  while (!order_.empty() &&
         (static_cast<std::int64_t>(order_.size()) >= maxEntries_ || bytes_ + size > maxBytes_)) {
    const auto it = entries_.find(order_.front());
    bytes_ -= it->second.bytes;
    entries_.erase(it);
    order_.pop_front();
  }
  const auto position = order_.insert(order_.end(), key);
  entries_.emplace(key, Entry{std::move(memory), size, position});
  bytes_ += size;
}

std::int64_t AgentStateMemoryCache::count() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(entries_.size());
}

std::int64_t AgentStateMemoryCache::hits() const {
  std::lock_guard guard(lock_);
  return hitCount_;
}

std::int64_t AgentStateMemoryCache::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

AgentStateMemoryReader::AgentStateMemoryReader(AgentStateStore store, std::int64_t maxFileBytes, std::int64_t maxFiles,
                                               std::shared_ptr<AgentStateMemoryCache> cache)
    : store_(std::move(store)), maxFileBytes_(maxFileBytes), maxFiles_(maxFiles), cache_(std::move(cache)) {}

std::vector<std::string> AgentStateMemoryReader::memoryPaths(std::span<const MemoryDeclaration> declarations) {
  std::vector<std::string> paths;
  for (const auto& d : declarations) {
    if (!d.homeBased) continue;
    std::string_view id = d.id;
    bool memory = false;
    while (!memory) {
      const auto dash = id.find('-');
      memory = id.substr(0, dash) == "memory";
      if (dash == std::string_view::npos) break;
      id.remove_prefix(dash + 1);
    }
    if (memory) paths.push_back(d.path);
  }
  return paths;
}

bool AgentStateMemoryReader::isMemory(std::string_view path, std::span<const std::string> memoryPaths) {
  if (!path.ends_with(".md") || AgentStatePath::problem(path, 1024)) return false;
  return std::any_of(memoryPaths.begin(), memoryPaths.end(), [&](const std::string& m) {
    return m.size() < path.size() && path.starts_with(m) && path[m.size()] == '/';
  });
}

std::optional<AgentStateMemory> AgentStateMemoryReader::read(std::string_view projectID, std::string_view agentID,
                                                             std::span<const std::string> persist,
                                                             std::span<const std::string> memoryPaths,
                                                             std::optional<std::string_view> only) const {
  // Declared before the file so the file closes first.
  auto folder = store_.openFolder(projectID, agentID, false);
  if (!folder) return std::nullopt;
  UniqueFd file(::openat(folder->get(), AgentStateStore::fileName.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) throw NimbarError(Code::invalidState, "The saved agent state is a link, so it is not read.");
    throw AgentStateStore::failure("cannot open the stored state", error);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw NimbarError(Code::invalidState, "The saved agent state is not a regular file.");
  AgentStateMemoryCache::Key key;
  key.device = static_cast<std::uint64_t>(st.st_dev);
  key.inode = static_cast<std::uint64_t>(st.st_ino);
  key.size = static_cast<std::int64_t>(st.st_size);
  key.modified[0] = st.st_mtim.tv_sec;
  key.modified[1] = st.st_mtim.tv_nsec;
  key.changed[0] = st.st_ctim.tv_sec;
  key.changed[1] = st.st_ctim.tv_nsec;
  key.projectID = projectID;
  key.agentID = agentID;
  key.persist.assign(persist.begin(), persist.end());
  key.memoryPaths.assign(memoryPaths.begin(), memoryPaths.end());
  if (only) key.only = std::string(*only);
  key.maxFileBytes = maxFileBytes_;
  key.maxFiles = maxFiles_;
  key.normalise();
  if (cache_)
    if (auto hit = cache_->get(key)) return hit;

  AgentStateRecordChecker checker(persist, store_.limits());
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(0, maxFileBytes_));
  AgentStateMemory memory;
  struct Current {
    AgentStateFileHeader header;
    std::string bytes;
    bool selected = false;
  };
  std::optional<Current> current;
  const auto close = [&] {
    if (current && current->selected)
      memory.files.push_back({std::move(current->header.path), current->header.byteCount, std::move(current->bytes)});
    current.reset();
  };
  const auto summary = AgentStateStore::parse(file.get(), checker, 65536, [&](AgentStateEvent event) {
    if (auto* header = std::get_if<AgentStateFileHeader>(&event)) {
      close();
      bool selected = isMemory(header->path, memoryPaths) &&
                      (!only || unicode::canonicallyEqual(*only, header->path));
      if (selected && (!MemoryLimits::isMemoryPath(header->path) ||
                       static_cast<std::int64_t>(memory.files.size()) >= maxFiles_)) {
        selected = false;
        ++memory.leftOut;
      }
      current = Current{std::move(*header), {}, selected};
    } else if (auto* data = std::get_if<AgentStateBytes>(&event)) {
      if (current && current->selected && current->bytes.size() < cap)
        current->bytes.append(data->bytes, 0, cap - current->bytes.size());
    } else {
      close();
    }
  });
  memory.savedAt = summary.savedAt;
  if (cache_) cache_->put(key, memory);
  return memory;
}

}  // namespace nimbar::agentstate
