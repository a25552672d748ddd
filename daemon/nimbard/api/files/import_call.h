// The file import call: hands open files of the client to a running run's inbox. At most 20
// handles, one name each; one line on the "api" log per call with the run, the count, the total
// size and the outcome; every handle is closed before the answer, whatever the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "kit/access/file_import.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

// "importFiles run <id or none> files <count> bytes <size> outcome <ok or the error code>"; the
// size adds up the handles that are regular files.
std::string importLine(const std::optional<std::string>& runId, const std::vector<UniqueFd>& handles,
                       std::string_view outcome);

// Takes the handles: they are closed when the call returns or throws.
ImportFilesReply importFilesCall(const ServeServices& services, const ServeState& state, std::string_view data,
                                 std::vector<UniqueFd> handles);

}  // namespace nimbar::daemon
