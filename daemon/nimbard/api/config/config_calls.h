// The settings-file calls: the effective configuration of a project and agent, and reading,
// checking and saving one settings file. Plain text arguments, sized here; the files themselves
// are the configuration store's. None refuses while the daemon stops.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "kit/xpc/nimbar_daemon_protocol.h"

namespace nimbar::daemon {

// Empty, "{}" or "null" once white space is trimmed; anything else is refused: run-level
// overrides are never applied.
void checkOverrides(std::string_view overrides);

ConfigFileText readConfigFileCall(const ServeServices& services, std::string_view path);
std::vector<Diagnostic> validateConfigCall(const ServeServices& services, std::string_view path, std::string_view text);
ConfigSaveResult saveConfigFileCall(const ServeServices& services, std::string_view path, std::string_view text,
                                    std::string_view baseHash);

// Its own reply path, no outcome line: the payload is the canonical JSON itself.
void effectiveConfigCall(ServeServices services, std::string projectId, std::string agentId, XPCData overrides,
                         XPCReply reply);

}  // namespace nimbar::daemon
