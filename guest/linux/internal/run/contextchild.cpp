#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "guest/linux/internal/proto/context_name.h"
#include "guest/linux/internal/run/context.h"
#include "kit/codec/base64.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kOk = "ok";
constexpr const char* kNotFound = "notFound";
constexpr const char* kRefused = "refused";
constexpr const char* kFailed = "failed";

std::int64_t capSize(off_t size) { return std::clamp<std::int64_t>(size, 0, contextMaxSize); }

std::string statusOfOpen(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return kNotFound;
    case ELOOP:
    case EMLINK:
    case EACCES:
    case EPERM:
      return kRefused;
    default:
      return kFailed;
  }
}

struct opened {
  UniqueFd fd;
  std::string status;
};

opened openContextPart(int dir, const std::string& name, bool wantDir, bool middle) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {UniqueFd(), statusOfOpen(errno)};
  auto matches = [&](const struct stat& s) { return wantDir ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode); };
  if (!matches(st)) return {UniqueFd(), !S_ISLNK(st.st_mode) && middle ? kNotFound : kRefused};
  // A file opens without blocking, so a named pipe swapped in cannot stall the child.
  int flags = wantDir ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name.c_str(), flags));
  if (!fd) return {UniqueFd(), statusOfOpen(errno)};
  if (::fstat(fd.get(), &st) != 0) return {UniqueFd(), kFailed};
  if (!matches(st)) return {UniqueFd(), kRefused};
  return {std::move(fd), kOk};
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// Walks `parts` from `start` (owned), folders for the leading components.
opened walkParts(UniqueFd start, const std::vector<std::string>& parts, bool lastIsDir) {
  UniqueFd current = std::move(start);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    opened next = openContextPart(current.get(), parts[i], !last || lastIsDir, !last);
    if (next.status != kOk) return next;
    current = std::move(next.fd);
  }
  return {std::move(current), kOk};
}

opened openContextEntry(const std::string& base, const std::string& rel, bool folder) {
  UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    int e = errno;
    struct stat st {};
    if (::lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {UniqueFd(), kRefused};
    return {UniqueFd(), statusOfOpen(e)};
  }
  return walkParts(std::move(root), components(rel), folder);
}

// Up to `n` names of a folder, through a duplicate of its descriptor.
std::optional<std::vector<std::string>> readNames(int dir, std::int64_t n) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* listing = ::fdopendir(dup);
  if (listing == nullptr) {
    ::close(dup);
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  std::vector<std::string> names;
  while (static_cast<std::int64_t>(names.size()) < n) {
    errno = 0;
    dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

struct contextWalk {
  std::int64_t budget = contextLookedAt;
  std::vector<contextChildFile> files;

  bool walk(UniqueFd dir, const std::string& prefix, int depth) {
    if (budget <= 0) return true;
    auto names = readNames(dir.get(), budget);
    if (!names) return depth > 1;
    budget -= static_cast<std::int64_t>(names->size());
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (files.size() == ContextListFiles) return true;
      std::string full = prefix + name;
      struct stat st {};
      if (!proto::ValidContextName(full) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) && depth < contextDepth) {
        opened sub = openContextPart(dir.get(), name, true, false);
        if (sub.status == kOk) walk(std::move(sub.fd), full + "/", depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        files.push_back({full, capSize(st.st_size)});
      }
    }
    return true;
  }
};

contextChildAnswer listContextFolder(int dir, std::vector<contextChildFile>& files) {
  contextWalk w;
  UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!dup || !w.walk(std::move(dup), "", 1)) return {kFailed, {}, 0, {}, false};
  std::sort(w.files.begin(), w.files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  files = std::move(w.files);
  return {kOk, {}, 0, {}, false};
}

contextChildAnswer readContextStart(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || st.st_size < 0) return {kFailed, {}, 0, {}, false};
  std::string buf(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), ContextDataBytes), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(file, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {kFailed, {}, 0, {}, false};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  bool truncated = static_cast<std::int64_t>(got) < static_cast<std::int64_t>(st.st_size);
  return {kOk, {}, capSize(st.st_size), std::move(buf), truncated};
}

// Parses exactly one JSON value; trailing white space is fine, anything else is not.
std::optional<Json> parseOne(std::string_view bytes) {
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<contextChildRequest> readContextRequest(std::string_view bytes) {
  auto j = parseOne(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  for (const auto& [key, value] : j->items())
    if (key != "base" && key != "path" && key != "folder" && key != "op" && key != "index") return std::nullopt;
  contextChildRequest r;
  // Absent keys read as their zero values, as the guest agent always writes all five.
  auto text = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("base", r.base) || !text("path", r.path) || !text("op", r.op)) return std::nullopt;
  if (auto it = j->find("folder"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.folder = it->get<bool>();
  }
  if (auto it = j->find("index"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    r.index = it->get<std::int64_t>();
  }
  if (!r.base.starts_with('/') || !proto::ValidContextName(r.path) || (r.op != "list" && r.op != "read") || r.index < 0)
    return std::nullopt;
  return r;
}

std::string encodeContextRequest(const contextChildRequest& request) {
  Json j;
  j["base"] = request.base;
  j["path"] = request.path;
  j["folder"] = request.folder;
  j["op"] = request.op;
  j["index"] = request.index;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

contextChildAnswer contextAnswerFor(const contextChildRequest& request) {
  opened entry = openContextEntry(request.base, request.path, request.folder);
  if (entry.status != kOk) return {entry.status, {}, 0, {}, false};
  if (request.folder) {
    std::vector<contextChildFile> files;
    contextChildAnswer listed = listContextFolder(entry.fd.get(), files);
    if (listed.status != kOk) return listed;
    if (request.op == "list") return {kOk, std::move(files), 0, {}, false};
    if (request.index >= static_cast<std::int64_t>(files.size())) return {kNotFound, {}, 0, {}, false};
    UniqueFd dup(::fcntl(entry.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return {kFailed, {}, 0, {}, false};
    opened file = walkParts(std::move(dup), components(files[static_cast<std::size_t>(request.index)].name), false);
    if (file.status != kOk) return {file.status, {}, 0, {}, false};
    return readContextStart(file.fd.get());
  }
  if (request.op == "list") {
    struct stat st {};
    if (::fstat(entry.fd.get(), &st) != 0) return {kFailed, {}, 0, {}, false};
    return {kOk, {{"", capSize(st.st_size)}}, 0, {}, false};
  }
  if (request.index != 0) return {kNotFound, {}, 0, {}, false};
  return readContextStart(entry.fd.get());
}

std::string encodeContextAnswer(const contextChildAnswer& answer) {
  Json j;
  j["status"] = answer.status;
  if (!answer.files.empty()) {
    Json files = Json::array();
    for (const auto& f : answer.files) files.push_back(Json{{"name", f.name}, {"size", f.size}});
    j["files"] = std::move(files);
  }
  if (answer.size != 0) j["size"] = answer.size;
  if (!answer.data.empty()) j["data"] = base64Encode(std::string_view(answer.data));
  if (answer.truncated) j["truncated"] = true;
  return j.dump();
}

result::Result<contextChildAnswer> decodeContextChild(std::string_view bytes) {
  auto j = parseOne(bytes);
  if (!j) return result::Error("not one JSON value");
  if (!j->is_object()) return result::Error("not a JSON object");
  contextChildAnswer a;
  for (const auto& [key, value] : j->items()) {
    if (value.is_null()) continue;
    if (key == "status" && value.is_string()) {
      a.status = value.get<std::string>();
    } else if (key == "size" && value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
      a.size = value.get<std::int64_t>();
    } else if (key == "data" && value.is_string()) {
      if (!base64DecodeInto(value.get<std::string>(), a.data)) return result::Error("\"data\" is not base64");
    } else if (key == "truncated" && value.is_boolean()) {
      a.truncated = value.get<bool>();
    } else if (key == "files" && value.is_array()) {
      for (const auto& f : value) {
        if (!f.is_object()) return result::Error("a file that is not an object");
        contextChildFile file;
        for (const auto& [fk, fv] : f.items()) {
          if (fv.is_null()) continue;
          if (fk == "name" && fv.is_string()) {
            file.name = fv.get<std::string>();
          } else if (fk == "size" && fv.is_number_integer() && !(fv.is_number_unsigned() && fv.get<std::uint64_t>() > INT64_MAX)) {
            file.size = fv.get<std::int64_t>();
          } else {
            return result::Error("a file with the key " + fk + " of the wrong kind or unknown");
          }
        }
        a.files.push_back(std::move(file));
      }
    } else {
      return result::Error("the key " + key + " of the wrong kind or unknown");
    }
  }
  return a;
}

int ServeContextRead(int in, int out) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > contextRequestBytes) return 2;
  }
  auto request = readContextRequest(bytes);
  if (!request) return 2;
  std::string answer;
  try {
    answer = encodeContextAnswer(contextAnswerFor(*request));
  } catch (const std::exception&) {
    return 1;
  }
  return io::writeAll(out, answer) == 0 ? 0 : 1;
}

}  // namespace nimbar::guest::run
