#include "guest/linux/internal/facts/facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "guest/linux/internal/result/format.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::facts {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::size_t kStatLineLimit = 64 * 1024;
constexpr std::int64_t kLatestBootSeconds = 9'007'199'254;
// /proc/stat of a machine with thousands of processors stays far below this.
constexpr std::size_t kStatFileLimit = 16 << 20;

}  // namespace

result::Result<std::string> readLimited(const std::string& path, std::size_t limit) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return result::systemError("open " + path, errno);
  std::string text;
  std::size_t want;
  if (__builtin_add_overflow(limit, std::size_t{1}, &want)) want = limit;
  char buffer[8192];
  while (text.size() < want) {
    const std::size_t room = std::min(sizeof buffer, want - text.size());
    const ssize_t n = ::read(file.get(), buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result::systemError("read " + path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > limit) return result::Error(path + " is larger than " + std::to_string(limit) + " bytes");
  return text;
}

result::Result<std::string> imageIdOf(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return result::Error(std::string("invalid JSON: ") + e.what());
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return result::Error("the image file is not a JSON object");
  const nlohmann::ordered_json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (equalFold(it.key(), "imageId")) found = &it.value();
  if (found == nullptr || found->is_null()) return std::string();
  if (!found->is_string()) return result::Error("the image id is not a text");
  return found->get_ref<const std::string&>();
}

std::string unquote(std::string_view value) {
  if (value.size() < 2) return std::string(value);
  const char q = value.front();
  if ((q != '"' && q != '\'') || value.back() != q) return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (q == '\'') return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      const char next = inner[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(inner[i]);
  }
  return out;
}

std::optional<std::string> prettyName(std::string_view osRelease) {
  constexpr std::string_view key = "PRETTY_NAME=";
  while (!osRelease.empty()) {
    const std::size_t nl = osRelease.find('\n');
    const std::string_view line = trim(osRelease.substr(0, nl));
    osRelease = nl == std::string_view::npos ? std::string_view() : osRelease.substr(nl + 1);
    if (line.starts_with(key)) return unquote(line.substr(key.size()));
  }
  return std::nullopt;
}

result::Result<std::int64_t> parseBootTime(std::string_view stat, std::string_view path) {
  while (!stat.empty()) {
    const std::size_t nl = stat.find('\n');
    std::string_view line = stat.substr(0, nl);
    if (line.size() > kStatLineLimit) return result::Error("read " + std::string(path) + ": token too long");
    stat = nl == std::string_view::npos ? std::string_view() : stat.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("btime ")) continue;
    const std::string_view rest = trim(line.substr(6));
    // A sign is allowed, as the kernel never writes one but a decimal reader accepts it.
    std::string_view digits = rest;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || seconds < 0 ||
        seconds > kLatestBootSeconds)
      return result::Error("bad btime " + result::quote(rest));
    return seconds * 1'000'000;
  }
  return result::Error(std::string(path) + " has no btime");
}

result::Result<std::int64_t> readBootTime(const std::string& path) {
  auto text = readLimited(path, kStatFileLimit);
  if (!text) return text.error();
  return parseBootTime(*text, path);
}

}  // namespace nimbar::guest::facts
