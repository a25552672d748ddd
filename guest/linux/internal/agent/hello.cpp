// The hello's facts about this guest: the OS name, the boot time and the image id, read from
// files below the service's root. None of them ever fails the hello.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::agent {
namespace {

constexpr std::string_view kImageFile = "/etc/nimbar/image.json";
constexpr std::string_view kOSRelease = "/etc/os-release";
constexpr std::string_view kProcStat = "/proc/stat";
constexpr std::size_t kImageFileBytes = 4096;
constexpr std::size_t kOSReleaseBytes = 65536;
constexpr std::size_t kStatLineBytes = 65536;
constexpr std::int64_t kMaxBootSeconds = 9007199254;

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool accepted(const GuestHello& h) {
  return proto::guardedStatus([&] { GuestControlMessage{h}.validate(); }).ok();
}

GuestHello probe() {
  GuestHello h;
  h.protocolNumber = proto::ProtocolNumber;
  h.guestVersion = "x";
  h.os = "x";
  h.guestInstanceId = "x";
  h.nextAnswer = 1;
  return h;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

result::Result<std::string> readLimited(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return result::systemError("open " + path, errno);
  std::string out;
  char buffer[8192];
  while (out.size() <= limit) {
    const auto n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return result::systemError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return result::Error(path + " is larger than " + std::to_string(limit) + " bytes");
  return out;
}

std::string unquote(std::string_view v) {
  if (v.size() < 2) return std::string(v);
  const char q = v.front();
  if ((q != '"' && q != '\'') || v.back() != q) return std::string(v);
  std::string_view inner = v.substr(1, v.size() - 2);
  if (q == '\'') return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      const char n = inner[i + 1];
      if (n == '"' || n == '\\' || n == '$' || n == '`') {
        out += n;
        ++i;
        continue;
      }
    }
    out += inner[i];
  }
  return out;
}

std::string osNameFrom(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("PRETTY_NAME=")) {
      GuestHello h = probe();
      h.os = unquote(line.substr(12));
      return accepted(h) ? h.os : "Linux";
    }
  }
  return "Linux";
}

result::Result<std::int64_t> parseBootTime(std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kStatLineBytes) return result::Error(path + ": a line longer than 65536 bytes");
    if (!line.starts_with("btime ")) continue;
    const std::string_view rest = trim(line.substr(6));
    std::int64_t seconds = 0;
    const auto* end = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(rest.data(), end, seconds);
    if (ec != std::errc() || p != end || rest.empty() || rest.front() == '+' || seconds < 0 || seconds > kMaxBootSeconds)
      return result::Error("bad btime " + result::quote(rest));
    return seconds * 1000000;
  }
  return result::Error(path + " has no btime");
}

result::Result<std::int64_t> readBootTime(const std::string& path) {
  // /proc/stat grows with the CPUs; 16 MiB is far above any real one.
  auto text = readLimited(path, std::size_t{16} << 20);
  if (!text) return text.error();
  return parseBootTime(*text, path);
}

std::string imageIDFrom(std::string_view text, std::string* problem) {
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (problem) *problem = "is not valid JSON: " + std::string(doc.is_discarded() ? "a syntax error" : "not an object");
    return "";
  }
  const nlohmann::json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "imageId") {
      found = &it.value();
      break;
    }
    if (equalFold(it.key(), "imageId")) found = &it.value();
  }
  std::string id;
  if (found != nullptr && !found->is_null()) {
    if (!found->is_string()) {
      if (problem) *problem = "is not valid JSON: \"imageId\" is not a text";
      return "";
    }
    id = found->get_ref<const std::string&>();
  }
  GuestHello h = probe();
  h.imageId = id;
  if (!accepted(h)) {
    if (problem) *problem = "holds an image id the protocol refuses";
    return "";
  }
  return id;
}

std::string Agent::path(std::string_view guestPath) const {
  std::string out = root_;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();
  out += guestPath;
  return out;
}

std::string Agent::imageID() const {
  auto text = readLimited(path(kImageFile), kImageFileBytes);
  if (!text) {
    if (result::errnoOf(text.error()) != ENOENT)
      const_cast<Agent*>(this)->logf("cannot read " + std::string(kImageFile) + ": " + text.error().text());
    return "";
  }
  std::string problem;
  std::string id = imageIDFrom(*text, &problem);
  if (!problem.empty()) const_cast<Agent*>(this)->logf(std::string(kImageFile) + " " + problem);
  return id;
}

std::string Agent::osName() const {
  auto text = readLimited(path(kOSRelease), kOSReleaseBytes);
  if (!text) return "Linux";
  return osNameFrom(*text);
}

std::int64_t Agent::bootTime() const {
  auto t = readBootTime(path(kProcStat));
  return t ? *t : started_;
}

GuestHello Agent::hello() const {
  GuestHello h;
  h.protocolNumber = proto::ProtocolNumber;
  h.guestVersion = cfg_.Version;
  h.os = osName();
  h.bootTime = bootTime();
  h.imageId = imageID();
  h.guestInstanceId = instance_;
  h.nextAnswer = 0;
  return h;
}

}  // namespace nimbar::guest::agent
