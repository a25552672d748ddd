// Where a service's socket lives, and the checks that keep its folder private.
//
// A service name maps to "<folder>/<name>.sock" with the folder, in order of preference:
// $NIMBAR_SOCKET_DIR, $XDG_RUNTIME_DIR/nimbar, /tmp/nimbar-<euid>. The folder must be a real
// folder (not a link), owned by the effective user, with no access for group or others; anyone
// who could write it could put their own socket in the daemon's place. Sockets never live in the
// abstract namespace, which has no permissions at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace nimbar::ipc {

// The socket folder for this process, from the environment (not created, not checked).
std::string socketFolder();

// "<socketFolder()>/<service>.sock". Throws IpcError(badName) for a name that is empty, holds "/"
// or NUL, starts with "." or gives a path too long for a socket address.
std::string socketPath(std::string_view service);

// Checks a socket folder with lstat: a folder, not a link, owned by `owner`, mode without group
// or other bits. With `create`, a missing folder (and a missing parent under /tmp or the runtime
// folder) is made with mode 0700 first. Throws IpcError(unsafeFolder) naming what is wrong.
void checkSocketFolder(const std::string& folder, bool create, uid_t owner);

// The longest path a socket address holds (without the terminating NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

}  // namespace nimbar::ipc
