// The command line of nimbar-guest: which role the process plays, chosen by its arguments.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace nimbar::guest::cmd {

inline constexpr std::string_view kProgramName = "nimbar-guest";

// The version set at build time; "0.0.0" when the build sets none.
std::string_view version() noexcept;

// Runs the role that `args` (the arguments after the program name) choose, writing to `out` and
// `err`; returns the process's exit code: 0 done, 1 a failure, 2 a command line it does not know.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace nimbar::guest::cmd
