// The advice, MCP server and memory calls: each refuses while the daemon stops (all but the
// advice records), decodes its request with a fixed refusal in place of the decoder's words, runs
// the request's own validation (MCP and memory), and hands the whole request to the bundle's
// `advice`, `mcp` or `memory` service, whose record is the reply.
#pragma once

#include <string_view>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

ReportAdviceStepReply reportAdviceStepCall(const ServeServices& services, const ServeState& state, std::string_view data);
AdviceRecordsReply adviceRecordsCall(const ServeServices& services, std::string_view data);
RankAdviceReply rankAdviceCall(const ServeServices& services, const ServeState& state, std::string_view data);
UndoAdviceReply undoAdviceCall(const ServeServices& services, const ServeState& state, std::string_view data);

McpServersReply mcpServersCall(const ServeServices& services, const ServeState& state, std::string_view data);
McpServerWayDone setMcpServerWayCall(const ServeServices& services, const ServeState& state, std::string_view data);

MemoryOverviewReply memoryOverviewCall(const ServeServices& services, const ServeState& state, std::string_view data);
MemoryFileReply readMemoryFileCall(const ServeServices& services, const ServeState& state, std::string_view data);
MemoryLinksReply memoryLinksCall(const ServeServices& services, const ServeState& state, std::string_view data);
MemoryLinkDone setMemoryLinkCall(const ServeServices& services, const ServeState& state, std::string_view data);
MemoryProposalsReply memoryProposalsCall(const ServeServices& services, const ServeState& state, std::string_view data);
MemoryProposalDone decideMemoryProposalCall(const ServeServices& services, const ServeState& state,
                                            std::string_view data);

}  // namespace nimbar::daemon
