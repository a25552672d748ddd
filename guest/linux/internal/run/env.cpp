#include "guest/linux/internal/run/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Offers each line of `group` to `line`; a line longer than kGroupLineBytes is a read error.
std::optional<result::Error> eachLine(int fd, const std::function<void(std::string_view)>& line) {
  std::string pending;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result::systemError("read", errno);
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kGroupLineBytes) return result::Error("a line longer than " + std::to_string(kGroupLineBytes) + " bytes");
      line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kGroupLineBytes) return result::Error("a line longer than " + std::to_string(kGroupLineBytes) + " bytes");
  }
  if (!pending.empty()) line(pending);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> environList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  std::sort(out.begin(), out.end());  // "A=1" and "A_B=2" sort as texts, not by name
  return out;
}

result::Result<std::string> resolveProgram(std::string_view name, std::string_view path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (auto entry : splitOn(path, ':')) {
    if (entry.empty() || entry[0] != '/') continue;  // the working folder is never searched
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return result::Error(std::string(name) + ": not found in PATH");
}

Groups supplementaryGroups(const std::string& groupFile, std::string_view name, gid_t gid) {
  Groups groups{{gid}, std::nullopt};
  UniqueFd fd(::open(groupFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return groups;
    return Groups{{}, result::systemError("open " + groupFile, errno)};
  }
  groups.error = eachLine(fd.get(), [&](std::string_view line) {
    auto fields = splitOn(line, ':');
    if (fields.size() <= 3) return;
    auto members = splitOn(fields[3], ',');
    if (std::find(members.begin(), members.end(), name) == members.end()) return;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), id);
    if (ec != std::errc() || end != fields[2].data() + fields[2].size()) return;
    if (std::find(groups.ids.begin(), groups.ids.end(), id) == groups.ids.end()) groups.ids.push_back(id);
  });
  return groups;
}

}  // namespace nimbar::guest::run
