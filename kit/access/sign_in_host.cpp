#include "kit/access/sign_in_host.h"

#include <algorithm>
#include <set>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::SignInCommandLine {

std::map<std::string, std::string> environment(const std::map<std::string, std::string>& base,
                                               std::string_view home) {
  std::map<std::string, std::string> out;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "LANG", "TMPDIR"}) {
    if (auto it = base.find(name); it != base.end()) out.insert(*it);
  }
  for (const auto& [name, value] : base)
    if (name.starts_with("LC_")) out.emplace(name, value);
  if (!out.contains("HOME")) out["HOME"] = std::string(home);
  out["TERM"] = "xterm-256color";

  const auto basePath = base.find("PATH");
  const std::string_view path = basePath != base.end() ? std::string_view(basePath->second) : defaultPath;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    const auto part = path.substr(start, colon - start);
    if (part.starts_with('/')) parts.emplace_back(part);
    start = colon + 1;
  }
  const std::string homeText(home);
  for (std::string extra : {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
                            homeText + "/.local/bin", homeText + "/.claude/local"})
    parts.push_back(std::move(extra));
  std::set<std::string_view> seen;
  std::string joined;
  for (const auto& part : parts) {
    if (!seen.insert(part).second) continue;
    if (!joined.empty()) joined += ':';
    joined += part;
  }
  out["PATH"] = std::move(joined);
  return out;
}

void check(const std::vector<std::string>& argv) {
  const auto refuse = [] { throw NimbarError(NimbarError::Code::configInvalid, std::string(invalidMessage)); };
  if (argv.empty()) refuse();
  const std::string& program = argv.front();
  if (program.empty() || program.starts_with('-') || program.find('=') != std::string::npos ||
      program.find('/') != std::string::npos)
    refuse();
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) refuse();
}

std::uint16_t clampDimension(std::int64_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

}  // namespace nimbar::SignInCommandLine
