#include "daemon/nimbard/agentstate/agent_state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/foundation/content_hash.h"
#include "kit/run/bulk_receiver.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"
#include "kit/vocab/persist_entry.h"

namespace nimbar::agentstate {

const AgentStateLimits AgentStateLimits::standard{};

namespace {

using Code = NimbarError::Code;

NimbarError refused(const std::string& reason) {
  return NimbarError(Code::invalidState, "The saved agent state was refused: " + reason + ".");
}

NimbarError overLimit(const std::string& reason) {
  return NimbarError(Code::capacity, "The saved agent state was refused: " + reason + ".");
}

// UTF-8 with each bad sequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto bad = unicode::firstInvalidUTF8(bytes);
    if (!bad) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, *bad);
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(*bad + 1);
  }
  return out;
}

std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

// Positional reads from offset 0, never moving the descriptor's own position.
class StoredReader {
 public:
  explicit StoredReader(int fd) : fd_(fd) {}

  void takeUnhashed(std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + got, n - got, offset_ + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) throw AgentStateStore::damage("it ends too early");
      if (r < 0) throw AgentStateStore::damage("it cannot be read");
      got += static_cast<std::size_t>(r);
    }
    offset_ += static_cast<off_t>(n);
  }

  void take(std::size_t n, std::string& out) {
    takeUnhashed(n, out);
    hasher_.update(std::as_bytes(std::span(out.data(), out.size())));
  }

  std::uint64_t u64() { return little(8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }

  bool atEnd() {
    char c;
    for (;;) {
      const ssize_t r = ::pread(fd_, &c, 1, offset_);
      if (r < 0 && errno == EINTR) continue;
      return r == 0;
    }
  }

  std::array<std::byte, 32> digest() const { return hasher_.digestSoFar(); }

 private:
  std::uint64_t little(std::size_t n) {
    take(n, scratch_);
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(scratch_[i]);
    return v;
  }

  int fd_;
  off_t offset_ = 0;
  SHA256Stream hasher_;
  std::string scratch_;
};

}  // namespace

std::optional<std::string> AgentStatePath::problem(std::string_view path, std::int64_t maxBytes) {
  if (path.empty()) return "is empty";
  if (static_cast<std::uint64_t>(path.size()) > static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0)))
    return "is " + std::to_string(path.size()) + " bytes long; at most " + std::to_string(maxBytes);
  if (path.front() == '/') return "is absolute";
  if (path.find('\0') != std::string_view::npos) return "holds a NUL byte";
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty()) return "has an empty part";
    if (piece == ".") return "has a . part";
    if (piece == "..") return "has a .. part";
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

AgentStateRecordChecker::AgentStateRecordChecker(std::span<const std::string> persist, AgentStateLimits limits)
    : limits_(limits) {
  try {
    entries_ = PersistEntry::check(persist);
  } catch (const PersistEntry::Refusal& refusal) {
    throw NimbarError(Code::internal, "The agent definition is not valid: " + refusal.description() + ".");
  }
}

std::string AgentStateRecordChecker::shown(std::string_view path) {
  const std::string text = lossyUTF8(path);
  std::string out = "\"";
  std::size_t pos = 0;
  std::size_t scalars = 0;
  while (pos < text.size() && scalars < 120) {
    const char32_t c = unicode::nextScalar(text, pos);
    if (unicode::generalCategory(c) == unicode::GeneralCategory::control)
      out += '?';
    else
      unicode::appendUTF8(out, c);
    ++scalars;
  }
  if (pos < text.size()) out += "...";
  return out + "\"";
}

void AgentStateRecordChecker::file(const AgentStateFileHeader& header) {
  const std::string& path = header.path;
  if (ended_) throw refused("a record came after the end record");
  if (due_ != 0) throw refused("a file began before the previous file's bytes were all sent");
  if (const auto problem = AgentStatePath::problem(path, limits_.maxPathBytes))
    throw refused("the path " + shown(path) + " " + *problem);
  if (std::none_of(entries_.begin(), entries_.end(),
                   [&](const std::string& entry) { return PersistEntry::isAtOrBelow(path, entry); }))
    throw refused("the path " + shown(path) + " is not a persist entry or below one");
  if (header.mode > 0777)
    throw refused("the file " + shown(path) + " has mode " + octal(header.mode) + ", more than permission bits");
  if (fileCount_ >= limits_.maxFiles) throw overLimit("more than " + std::to_string(limits_.maxFiles) + " files");
  if (header.byteCount > limits_.maxFileBytes)
    throw overLimit("the file " + shown(path) + " is larger than " + std::to_string(limits_.maxFileBytes) + " bytes");
  std::uint64_t total = 0;
  if (__builtin_add_overflow(totalBytes_, header.byteCount, &total) || total > limits_.maxTotalBytes)
    throw overLimit("the files together are larger than " + std::to_string(limits_.maxTotalBytes) + " bytes");
  if (files_.contains(path)) throw refused("the path " + shown(path) + " is sent twice");
  files_.insert(path);
  ++fileCount_;
  totalBytes_ = total;
  due_ = header.byteCount;
}

void AgentStateRecordChecker::bytes(std::int64_t count) {
  if (ended_) throw refused("bytes came after the end record");
  if (count < 0 || static_cast<std::uint64_t>(count) > due_)
    throw refused("a file sent more bytes than its record declared");
  due_ -= static_cast<std::uint64_t>(count);
}

void AgentStateRecordChecker::end(std::uint64_t count, std::uint64_t totalBytes) {
  if (ended_) throw refused("the end record came twice");
  if (due_ != 0) throw refused("the last file's bytes were not all sent");
  if (count != static_cast<std::uint64_t>(fileCount_) || totalBytes != totalBytes_)
    throw refused("the end record says " + std::to_string(count) + " files and " + std::to_string(totalBytes) +
                  " bytes, but " + std::to_string(fileCount_) + " files and " + std::to_string(totalBytes_) +
                  " bytes came");
  if (const auto above = BulkPathOrder::fileAboveRecord(std::vector<std::string>(files_.begin(), files_.end())))
    throw refused("the file " + shown(*above) + " is also the folder of another file");
  ended_ = true;
}

NimbarError AgentStateStore::failure(std::string_view context, int error) {
  return NimbarError(Code::internal,
                     "Saved agent state: " + std::string(context) + ": " + std::strerror(error) + ".");
}

NimbarError AgentStateStore::damage(std::string_view reason) {
  return NimbarError(Code::invalidState, "the stored file is damaged: " + std::string(reason));
}

bool AgentStateStore::isPlainName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool AgentStateStore::lockFolder(int dirFd) noexcept {
  for (;;) {
    if (::flock(dirFd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void AgentStateStore::unlockFolder(int dirFd) noexcept { ::flock(dirFd, LOCK_UN); }

AgentStateSummary AgentStateStore::parse(int fd, AgentStateRecordChecker& checker, std::int64_t chunkBytes,
                                         const std::function<void(AgentStateEvent)>& emit) {
  if (chunkBytes < 1) throw NimbarError(Code::internal, "A saved agent state is read in pieces of at least 1 byte.");
  StoredReader reader(fd);
  std::string buffer;
  reader.take(magic.size(), buffer);
  if (buffer != magic) throw damage("the header is wrong");
  if (reader.u32() != version) throw damage("the format version is not known");
  for (;;) {
    reader.take(1, buffer);
    const auto tag = static_cast<std::uint8_t>(buffer[0]);
    if (tag == fileTag) {
      const std::uint32_t n = reader.u32();
      if (static_cast<std::int64_t>(n) > checker.limits().maxPathBytes) throw damage("a path is too long");
      AgentStateFileHeader header;
      reader.take(n, header.path);
      if (!unicode::isValidUTF8(header.path)) throw damage("a path is not UTF-8");
      header.mode = reader.u32();
      header.byteCount = reader.u64();
      checker.file(header);
      std::uint64_t remaining = header.byteCount;
      emit(std::move(header));
      while (remaining > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, static_cast<std::uint64_t>(chunkBytes)));
        AgentStateBytes data;
        reader.take(piece, data.bytes);
        checker.bytes(static_cast<std::int64_t>(piece));
        emit(std::move(data));
        remaining -= piece;
      }
    } else if (tag == endTag) {
      const std::uint64_t count = reader.u64();
      const std::uint64_t total = reader.u64();
      const auto savedMicros = static_cast<std::int64_t>(reader.u64());
      checker.end(count, total);
      const auto digest = reader.digest();
      reader.takeUnhashed(digest.size(), buffer);
      if (std::memcmp(buffer.data(), digest.data(), digest.size()) != 0) throw damage("its checksum does not match");
      if (!reader.atEnd()) throw damage("bytes follow the end record");
      emit(AgentStateEnd{count, total});
      return {checker.fileCount(), checker.totalBytes(), SavedAt(std::chrono::microseconds(savedMicros))};
    } else {
      throw damage("a record has an unknown kind");
    }
  }
}

}  // namespace nimbar::agentstate
