// The context calls of a live run: type the agent's compact or clear command once its main turn
// has ended, list the context files its definition names, and read one of them. Each refuses
// while the daemon stops, decodes leniently ("The request is not valid.") and hands the run to
// the run control; what the VM is asked and every limit on entries and files are the run
// control's.
#pragma once

#include <string_view>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

// The reason of a command not typed because the agent is still in its turn.
inline constexpr std::string_view turnOpenReason = "The agent's turn has not ended.";

TypeContextCommandReply typeContextCommandCall(const ServeServices& services, const ServeState& state,
                                               std::string_view data);
ContextFilesReply contextFilesCall(const ServeServices& services, const ServeState& state, std::string_view data);
ContextFileReply readContextFileCall(const ServeServices& services, const ServeState& state, std::string_view data);

}  // namespace nimbar::daemon
