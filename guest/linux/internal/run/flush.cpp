#include "guest/linux/internal/run/flush.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include "guest/linux/internal/run/folder_names.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::run {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A small /proc file whole; 64 KiB bounds a status file's longest line.
std::optional<std::string> readSmall(const std::string& path, std::size_t limit = 65536 * 4) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

using Key = std::pair<pid_t, std::uint64_t>;

}  // namespace

std::optional<procStat> parseStat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = fields(text.substr(close + 1));
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  auto pgrp = number<pid_t>(f[2]);
  auto session = number<pid_t>(f[3]);
  auto start = number<std::uint64_t>(f[19]);
  if (!pgrp || !session || !start) return std::nullopt;
  return procStat{f[0][0], *pgrp, *session, *start};
}

std::optional<ProcInfo> procFlush::readProc(const std::string& name) {
  auto pid = number<pid_t>(name);
  if (!pid) return std::nullopt;
  auto stat = readSmall(dir_ + "/" + name + "/stat");
  if (!stat) return std::nullopt;
  auto parsed = parseStat(*stat);
  if (!parsed) return std::nullopt;
  auto status = readSmall(dir_ + "/" + name + "/status");
  if (!status) return std::nullopt;
  std::string_view rest = *status;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > 65536) return std::nullopt;
    if (!line.starts_with("Uid:")) continue;
    auto f = fields(line.substr(4));
    if (f.empty()) return std::nullopt;
    auto uid = number<uid_t>(f[0]);
    if (!uid) return std::nullopt;
    return ProcInfo{*pid, parsed->Pgrp, parsed->Session, *uid, parsed->State, parsed->Start};
  }
  return std::nullopt;
}

result::Result<std::vector<ProcInfo>> procFlush::Processes() {
  auto listed = folderNames(dir_);
  if (!listed) return listed.error();
  const std::vector<std::string>& names = *listed;
  std::vector<ProcInfo> out;
  for (const auto& name : names) {
    auto pid = number<pid_t>(name);
    if (!pid || *pid <= 1) continue;
    if (auto info = readProc(name)) out.push_back(*info);  // a process that ended is left out
  }
  return out;
}

result::Result<std::uint64_t> procFlush::StartTime(pid_t pid) {
  std::string path = dir_ + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return result::systemError("open " + path, errno);
  auto text = readSmall(path);
  if (!text) return result::systemError("read " + path, errno != 0 ? errno : EIO);
  auto parsed = parseStat(*text);
  if (!parsed) return result::systemError("stat " + std::to_string(pid), ESRCH);
  return parsed->Start;
}

result::Status procFlush::Stop(pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return result::systemError("stop " + std::to_string(pid), EPERM);
  if (::kill(pid, SIGSTOP) != 0) return result::systemError("stop " + std::to_string(pid), errno);
  return {};
}

result::Status procFlush::Syncfs(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return result::systemError("open " + path, errno);
  if (::syncfs(fd.get()) != 0) return result::systemError("syncfs " + path, errno);
  return {};
}

bool regularAccount(uid_t uid) { return uid >= 1000 && uid != 65534; }

Frozen freeze(FlushOps& ops, pid_t pgid, uid_t uid, pid_t self, const std::function<void(const std::string&)>& log) {
  auto deadline = ops.Now() + flushTimeLimit;
  std::set<Key> stopped;
  std::set<Key> ignored;
  bool byUid = regularAccount(uid);
  for (;;) {
    auto processes = ops.Processes();
    if (!processes) {
      if (log) log("flush: listing the processes failed: " + processes.error().text());
      return {static_cast<std::int64_t>(stopped.size()), 0};
    }
    std::int64_t found = 0;
    for (const ProcInfo& p : *processes) {
      if (p.Pid <= 1 || p.Pid == self || ignored.count({p.Pid, p.Start}) != 0) continue;
      bool ours = (pgid >= 2 && (p.Pgrp == pgid || p.Session == pgid)) || (byUid && p.UID == uid);
      if (!ours) continue;
      if (p.State == 'T' || p.State == 't' || p.State == 'Z' || p.State == 'X' || p.State == 'x') continue;
      auto start = ops.StartTime(p.Pid);
      if (!start) {
        ignored.insert({p.Pid, p.Start});
        continue;
      }
      if (*start != p.Start) {  // the pid names another process now: look again next pass
        ++found;
        continue;
      }
      result::Status s = ops.Stop(p.Pid);
      if (s) {
        stopped.insert({p.Pid, p.Start});
        ++found;
      } else if (result::errnoOf(s.error()) == ESRCH) {
        ignored.insert({p.Pid, p.Start});
      } else {
        ++found;
      }
    }
    if (found == 0) return {static_cast<std::int64_t>(stopped.size()), 0};
    if (ops.Now() >= deadline) return {static_cast<std::int64_t>(stopped.size()), found};
  }
}

}  // namespace nimbar::guest::run
