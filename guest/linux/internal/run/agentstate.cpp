#include "guest/linux/internal/run/agentstate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "guest/linux/internal/proto/bulk.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"
#include "guest/linux/internal/run/home_files.h"
#include "kit/guest/configure_run.h"
#include "kit/guest/wire_check.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"
#include "kit/vocab/bulk_limits.h"

namespace nimbar::guest::run {
namespace {

using result::Error;
using result::errnoError;
using result::Result;
using result::Status;

constexpr std::int64_t kFiles = BulkLimits::files;
constexpr std::int64_t kFileBytes = BulkLimits::fileBytes;
constexpr std::int64_t kTotalBytes = BulkLimits::totalBytes;
constexpr std::size_t kPathBytes = static_cast<std::size_t>(BulkLimits::pathBytes);
constexpr std::size_t kChunk = static_cast<std::size_t>(BulkLimits::payloadBytes);

std::vector<std::string> splitSlash(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

Error limit(const std::string& words) { return Error::because(ErrStateLimit(), words); }

// Frames go out through one buffer, so many small files cost few writes.
class frameSink {
 public:
  // Room for a full buffer plus the largest frame, so appending never moves what is held.
  explicit frameSink(link::Writer& w) : w_(w) { pending_.reserve(2 * kChunk + 2 * kPathBytes); }
  Status add(const BulkFrame& frame) {
    auto encoded = proto::guarded([&] { return frame.frame(); });
    if (!encoded) return encoded.error();
    encoded->encodeInto(pending_);
    if (pending_.size() >= kChunk) return flush();
    return {};
  }
  Status flush() {
    if (pending_.empty()) return {};
    Status s = w_.write(asText(pending_), stateWriteWait);
    pending_.clear();
    return s;
  }

 private:
  link::Writer& w_;
  Bytes pending_;
};

struct stateScan {
  uid_t uid;
  dev_t dev;
  std::vector<std::string> files;
  std::int64_t total = 0;
  std::int64_t skipped = 0;

  Status add(const std::string& rel, std::int64_t size) {
    if (rel.size() > kPathBytes)
      return limit("a path of " + std::to_string(rel.size()) + " bytes, more than " + std::to_string(kPathBytes));
    if (size > kFileBytes)
      return limit(rel + " is " + std::to_string(size) + " bytes, more than " + std::to_string(kFileBytes));
    if (static_cast<std::int64_t>(files.size()) + 1 > kFiles) return limit("more than " + std::to_string(kFiles) + " files");
    if (total + size > kTotalBytes) return limit("more than " + std::to_string(kTotalBytes) + " bytes together");
    files.push_back(rel);
    total += size;
    return {};
  }

  Status entry(int home, const std::string& rel) {
    auto parts = splitSlash(rel);
    UniqueFd current;
    int at = home;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      UniqueFd next(openNoFollowDir(at, parts[i].c_str()));
      if (!next) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP || errno == ENOTDIR) {
          ++skipped;
          return {};
        }
        return result::systemError("open " + rel, errno);
      }
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return result::systemError("stat " + rel, errno);
      if (st.st_dev != dev) {
        ++skipped;
        return {};
      }
      current = std::move(next);
      at = current.get();
    }
    return name(at, parts.back(), rel, static_cast<int>(parts.size()));
  }

  Status name(int dir, const std::string& n, const std::string& rel, int depth) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return result::systemError("stat " + rel, errno);
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid && st.st_dev == dev)
      return add(rel, static_cast<std::int64_t>(st.st_size));
    if (S_ISDIR(st.st_mode) && st.st_dev == dev && depth <= StateScanDepth) return folder(dir, n, rel, depth);
    ++skipped;
    return {};
  }

  Status folder(int parent, const std::string& n, const std::string& rel, int depth) {
    int fd = openNoFollowDir(parent, n.c_str());
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
        ++skipped;
        return {};
      }
      return result::systemError("open " + rel, errno);
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      int e = errno;
      ::close(fd);
      return result::systemError("open " + rel, e);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return result::systemError("stat " + rel, errno);
    if (!S_ISDIR(st.st_mode) || st.st_dev != dev) {
      ++skipped;
      return {};
    }
    std::vector<std::string> batch;
    for (bool more = true; more;) {
      batch.clear();
      while (batch.size() < stateNameBatch) {
        errno = 0;
        dirent* e = ::readdir(listing);
        if (e == nullptr) {
          if (errno != 0) return Error::context("read " + rel, errnoError(errno));
          more = false;
          break;
        }
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        batch.emplace_back(entry);
      }
      std::sort(batch.begin(), batch.end());
      for (const auto& child : batch) {
        if (child.size() > kPathBytes || !WireCheck::allowed(child, WireCheck::Characters::cleanRelativePath)) {
          ++skipped;
          continue;
        }
        if (Status s = name(fd, child, rel + "/" + child, depth + 1); !s) return s;
      }
    }
    return {};
  }
};

// Opens a scanned file again, without links; nothing (no error) when it is no longer there as it was.
Result<UniqueFd> openStateFile(int home, const std::string& rel) {
  auto parts = splitSlash(rel);
  UniqueFd current;
  int at = home;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(openNoFollowDir(at, parts[i].c_str()));
    if (!next) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return UniqueFd();
      return result::systemError("open " + rel, errno);
    }
    current = std::move(next);
    at = current.get();
  }
  UniqueFd file(::openat(at, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return UniqueFd();
    return result::systemError("open " + rel, errno);
  }
  return file;
}

// Sends one file; false when it was passed over.
Result<bool> sendStateFile(int home, const stateScan& guard, const std::string& rel, frameSink& sink,
                           std::vector<std::byte>& buffer, std::int64_t& sent) {
  auto file = openStateFile(home, rel);
  if (!file) return file.error();
  if (!*file) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return result::systemError("stat " + rel, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != guard.uid || st.st_dev != guard.dev) return false;
  const auto size = static_cast<std::int64_t>(st.st_size);
  if (size > kFileBytes) return limit(rel + " is " + std::to_string(size) + " bytes, more than " + std::to_string(kFileBytes));
  if (sent + size > kTotalBytes) return limit("more than " + std::to_string(kTotalBytes) + " bytes together");
  if (Status s = sink.add(BulkFrame(BulkFrame::File{rel, static_cast<std::int64_t>(st.st_mode & 0777), size})); !s)
    return s.error();
  std::int64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(kChunk)));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(file->get(), buffer.data() + got, want - got, offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::context("read " + rel, errnoError(errno));
      }
      if (n == 0) return Error(rel + " became shorter while it was read");
      got += static_cast<std::size_t>(n);
    }
    if (Status s = sink.add(BulkFrame(BulkFrame::Data{Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(want))}));
        !s)
      return s.error();
    offset += static_cast<std::int64_t>(want);
  }
  sent += size;
  return true;
}

Result<BulkResult> saveAgentState(const std::string& home, std::int64_t uid, std::span<const std::string> persist,
                                  frameSink& sink) {
  if (!home.starts_with('/')) return Error("home " + result::quote(home) + " is not absolute");
  UniqueFd homeFd(openNoFollowDir(AT_FDCWD, home.c_str()));
  if (!homeFd) return Error::context("open home " + home, errnoError(errno));
  if (uid < 0 || uid > std::numeric_limits<std::uint32_t>::max()) return Error("uid " + std::to_string(uid) + " is out of range");
  struct stat st {};
  if (::fstat(homeFd.get(), &st) != 0) return Error::context("stat home " + home, errnoError(errno));
  stateScan scan{static_cast<uid_t>(uid), st.st_dev, {}, 0, 0};
  for (const auto& rel : proto::PersistPaths(persist))
    if (Status s = scan.entry(homeFd.get(), rel); !s) return s.error();
  std::vector<std::byte> buffer(kChunk);
  BulkResult out;
  std::int64_t skipped = scan.skipped;
  for (const auto& rel : scan.files) {
    auto sent = sendStateFile(homeFd.get(), scan, rel, sink, buffer, out.bytes);
    if (!sent) return sent.error();
    if (*sent)
      ++out.files;
    else
      ++skipped;
  }
  out.skipped = std::min(skipped, BulkLimits::skippedMax);
  if (Status s = sink.add(BulkFrame(BulkFrame::End{out.files, out.bytes, out.skipped})); !s) return s.error();
  if (Status s = sink.flush(); !s) return s.error();
  return out;
}

Error workFailed(const Error& cause) { return Error::because(ErrRestoreWork(), cause.text()); }
Error incomplete(const Error& cause) { return Error::because(ErrStateIncomplete(), cause.text()); }

// The file a restore is writing: removed when the restore fails before it is complete.
struct restoring {
  UniqueFd dir;
  std::string name;
  UniqueFd file;
  std::string path;
  mode_t mode = 0;

  void abandon() {
    if (!file) return;
    file.reset();
    ::unlinkat(dir.get(), name.c_str(), 0);
    dir.reset();
  }
};

Status createStateFile(int home, const std::string& rel, uid_t uid, gid_t gid, restoring& out) {
  auto parts = splitSlash(rel);
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return Error("component " + result::quote(p) + " is not allowed");
  UniqueFd current;
  int at = home;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enterOwnedFolder(at, parts[i], uid, gid);
    if (!next) return next.error();
    current = UniqueFd(*next);
    at = current.get();
  }
  if (Status s = clearForFile(at, parts.back()); !s) return s;
  UniqueFd file(::openat(at, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return errnoError(errno);
  if (::fchown(file.get(), uid, gid) != 0) {
    int e = errno;
    file.reset();
    ::unlinkat(at, parts.back().c_str(), 0);
    return errnoError(e);
  }
  out.dir = current ? std::move(current) : UniqueFd(::fcntl(home, F_DUPFD_CLOEXEC, 0));
  out.name = parts.back();
  out.file = std::move(file);
  out.path = rel;
  return {};
}

Result<BulkResult> restoreAgentState(const std::string& home, uid_t uid, gid_t gid, std::span<const std::string> persist,
                                     link::Reader& source, restoring& cur) {
  if (!home.starts_with('/')) return workFailed(Error("home " + result::quote(home) + " is not absolute"));
  UniqueFd homeFd(openNoFollowDir(AT_FDCWD, home.c_str()));
  if (!homeFd) return workFailed(Error::context("open home " + home, errnoError(errno)));
  proto::BulkReceiver rx(persist);
  proto::Reader reader = proto::Reader::bulk(source);
  for (;;) {
    auto frame = reader.readFrame();
    if (!frame) {
      if (frame.error().is(result::ErrEndOfStream())) return incomplete(rx.finish().error());
      return incomplete(frame.error());
    }
    auto bulk = proto::decodeBulkFrame(*frame);
    if (!bulk) return incomplete(bulk.error());
    const bool waiting = rx.current().has_value();
    if (Status s = rx.take(*bulk); !s) {
      // Only a sound file record that this guest will not take is this guest's fault.
      bool ours = bulk->type() == BulkFrameType::file && !waiting &&
                  proto::guardedStatus([&] { bulk->validate(); }).ok();
      return ours ? workFailed(s.error()) : incomplete(s.error());
    }
    const auto& value = bulk->value();
    if (const auto* f = std::get_if<BulkFrame::File>(&value)) {
      if (Status s = createStateFile(homeFd.get(), f->path, uid, gid, cur); !s)
        return workFailed(Error::context("restore " + result::quote(f->path), s.error()));
      cur.mode = static_cast<mode_t>(f->mode) | RestoredFileModeBits;
    } else if (const auto* d = std::get_if<BulkFrame::Data>(&value)) {
      if (int e = io::writeAll(cur.file.get(), asText(d->bytes)); e != 0)
        return workFailed(Error::context("restore " + result::quote(cur.path), errnoError(e)));
    } else if (std::holds_alternative<BulkFrame::Abort>(value)) {
      return incomplete(rx.finish().error());
    } else {
      return rx.result();
    }
    if (cur.file && !rx.current()) {
      Status s;
      if (::fchmod(cur.file.get(), cur.mode) != 0) s = errnoError(errno);
      if (s && ::close(cur.file.release()) != 0) s = errnoError(errno);
      if (!s) return workFailed(Error::context("restore " + result::quote(cur.path), s.error()));
      cur.dir.reset();
    }
  }
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  // Only the start of a tail cut from valid text can be a stray continuation byte.
  for (; i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++i) out += "\\ufffd";
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

const Error& ErrRestoreWork() {
  static const Error e("the restore of the saved state failed");
  return e;
}
const Error& ErrStateIncomplete() {
  static const Error e("the saved state from the host was incomplete");
  return e;
}
const Error& ErrStateLimit() {
  static const Error e("saved agent state beyond a limit");
  return e;
}

Result<BulkResult> SaveAgentState(const std::string& home, std::int64_t uid, std::span<const std::string> persist,
                                  link::Writer& sink) {
  frameSink frames(sink);
  auto out = saveAgentState(home, uid, persist, frames);
  if (!out) {
    frameSink abort(sink);
    if (abort.add(BulkFrame(BulkFrame::Abort{}))) (void)abort.flush();  // the error is what the caller needs
  }
  return out;
}

Result<BulkResult> RestoreAgentState(const std::string& home, uid_t uid, gid_t gid, std::span<const std::string> persist,
                                     link::Reader& source) {
  restoring cur;
  auto out = restoreAgentState(home, uid, gid, persist, source, cur);
  if (!out) cur.abandon();
  return out;
}

std::optional<RunHomeFile> claudeStateFile(const std::map<std::string, std::string>& env) {
  auto key = env.find("ANTHROPIC_API_KEY");
  if (key == env.end() && !env.contains("CLAUDE_CODE_OAUTH_TOKEN")) return std::nullopt;
  std::string approved = "[]";
  if (key != env.end() && !key->second.empty()) {
    std::string_view v = key->second;
    std::string_view tail = v.size() > 20 ? v.substr(v.size() - 20) : v;
    approved = "[\n      " + jsonString(tail) + "\n    ]";
  }
  std::string text = "{\n  \"hasCompletedOnboarding\": true,\n  \"customApiKeyResponses\": {\n    \"approved\": " + approved +
                     ",\n    \"rejected\": []\n  }\n}\n";
  return RunHomeFile{".claude.json", "0600", toBytes(text)};
}

std::vector<RunHomeFile> homeFilesFor(const ConfigureRun& m) {
  std::vector<RunHomeFile> files = m.homeFiles;
  bool listed = std::any_of(files.begin(), files.end(), [](const RunHomeFile& f) { return f.path == ".claude.json"; });
  if (!listed)
    if (auto state = claudeStateFile(m.environment)) files.push_back(std::move(*state));
  return files;
}

}  // namespace nimbar::guest::run
