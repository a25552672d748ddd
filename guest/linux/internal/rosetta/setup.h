// Registration of the host's x86-64 translator share ("rosetta", a virtiofs folder) as the
// binary-format handler of x86-64 programs. Linux hosts share no such folder and guests run the
// host's own architecture, so on Linux Presence() finds nothing and Run does nothing; the code
// is kept working and tested against a test root.
#pragma once

#include <string>
#include <string_view>

#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"

namespace nimbar::guest::rosetta {

enum class Presence {
  Absent = 0,    // no virtiofs device is tagged "rosetta"
  Tagged = 1,    // one is
  Untagged = 2,  // none was found tagged so, but a tag could not be read
};

struct Result {
  bool Present = false;
  bool Mounted = false;
  bool Registered = false;
};

inline constexpr std::string_view MountPoint = "/media/rosetta";
inline constexpr std::string_view Runtime = "/media/rosetta/rosetta";
inline constexpr std::string_view Registry = "/proc/sys/fs/binfmt_misc";

// The line written to the registry's "register" file (190 characters).
std::string registrationLine();

struct Setup {
  std::string Root;                            // stands for "/"
  provision::CommandRunner* Runner = nullptr;  // runs mount

  rosetta::Presence Presence() const;
  // Mounts the share read-only and registers the handler; `out` tells how far it got.
  result::Status Run(const task::Context& ctx, Result& out) const;
};

}  // namespace nimbar::guest::rosetta
