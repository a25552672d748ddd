#include "guest/linux/cmd/nimbar-guest/program.h"

#ifndef NIMBAR_VERSION
#define NIMBAR_VERSION "0.0.0"
#endif

namespace nimbar::guest::cmd {
namespace {

bool is(std::span<const std::string_view> args, std::initializer_list<std::string_view> words) {
  if (args.size() != words.size()) return false;
  std::size_t i = 0;
  for (const auto w : words)
    if (args[i++] != w) return false;
  return true;
}

int notYet(std::string_view role, std::ostream& err) {
  err << kProgramName << ": " << role << " is not part of this build\n";
  return 1;
}

}  // namespace

std::string_view version() noexcept { return NIMBAR_VERSION; }

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  // The order of these tests is the command line's own: hooks, context-read, version, usage.
  if (is(args, {"hook", "cap-output"})) return notYet("hook cap-output", err);
  if (args.size() >= 2 && args[0] == "hook" && args[1] == "report-mode") return notYet("hook report-mode", err);
  if (is(args, {"context-read"})) return notYet("context-read", err);
  if (is(args, {"--version"})) {
    out << kProgramName << ' ' << version() << '\n';
    return 0;
  }
  if (args.empty()) {
    out << kProgramName << ' ' << version() << '\n';
    err << kProgramName << ": this build has no vsock listener\n";
    return 1;
  }
  err << "usage: " << kProgramName << " [--version | hook cap-output | hook report-mode | context-read]\n";
  return 2;
}

}  // namespace nimbar::guest::cmd
