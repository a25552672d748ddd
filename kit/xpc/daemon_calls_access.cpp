#include "kit/xpc/daemon_calls.h"

#include "kit/xpc/daemon_calls_send.h"

namespace nimbar {

using namespace daemon_calls_detail;

// ---------------------------------------------------------------------------------------------
// MCP servers and shared agent memory

asio::awaitable<McpServersReply> DaemonCalls::mcpServers(const McpServersRequest& request) {
  return send<McpServersReply>(*connection_, {"mcpServers(_:)", M::mcpServers, &validated<McpServersRequest>},
                               request);
}

asio::awaitable<void> DaemonCalls::setMcpServerWay(const SetMcpServerWayRequest& request) {
  return dropReply(send<McpServerWayDone>(
      *connection_, {"setMcpServerWay(_:)", M::setMcpServerWay, &validated<SetMcpServerWayRequest>}, request));
}

asio::awaitable<MemoryOverviewReply> DaemonCalls::memoryOverview(const MemoryOverviewRequest& request) {
  return send<MemoryOverviewReply>(
      *connection_, {"memoryOverview(_:)", M::memoryOverview, &validated<MemoryOverviewRequest>}, request);
}

asio::awaitable<MemoryFileReply> DaemonCalls::readMemoryFile(const ReadMemoryFileRequest& request) {
  return send<MemoryFileReply>(*connection_,
                               {"readMemoryFile(_:)", M::readMemoryFile, &validated<ReadMemoryFileRequest>}, request);
}

// The links request has no fields and nothing to check.
asio::awaitable<MemoryLinksReply> DaemonCalls::memoryLinks(const MemoryLinksRequest& request) {
  return send<MemoryLinksReply>(*connection_, {"memoryLinks(_:)", M::memoryLinks}, request);
}

asio::awaitable<MemoryLinkDone> DaemonCalls::setMemoryLink(const SetMemoryLinkRequest& request) {
  return send<MemoryLinkDone>(*connection_, {"setMemoryLink(_:)", M::setMemoryLink, &validated<SetMemoryLinkRequest>},
                              request);
}

asio::awaitable<MemoryProposalsReply> DaemonCalls::memoryProposals(const MemoryProposalsRequest& request) {
  return send<MemoryProposalsReply>(
      *connection_, {"memoryProposals(_:)", M::memoryProposals, &validated<MemoryProposalsRequest>}, request);
}

asio::awaitable<MemoryProposalDone> DaemonCalls::decideMemoryProposal(const DecideMemoryProposalRequest& request) {
  return send<MemoryProposalDone>(
      *connection_,
      {"decideMemoryProposal(_:)", M::decideMemoryProposal, &validated<DecideMemoryProposalRequest>}, request);
}

// ---------------------------------------------------------------------------------------------
// Credentials

asio::awaitable<CredentialSummary> DaemonCalls::setCredential(const SetCredentialRequest& request,
                                                              const Secret& secret) {
  return send<CredentialSummary>(*connection_, {"setCredential(_:secret:)", M::setCredential}, request, secret);
}

asio::awaitable<CredentialRemoved> DaemonCalls::removeCredential(std::string slot) {
  return send<CredentialRemoved>(*connection_, {"removeCredential(_:)", M::removeCredential}, slot);
}

asio::awaitable<std::vector<CredentialSummary>> DaemonCalls::listCredentials() {
  return send<std::vector<CredentialSummary>>(*connection_, {"listCredentials()", M::listCredentials});
}

// ---------------------------------------------------------------------------------------------
// Network allow rules, run policy, imports and sign-in

asio::awaitable<AllowRuleReply> DaemonCalls::allowRule(const AllowRuleRequest& request) {
  return send<AllowRuleReply>(*connection_, {"allowRule(_:)", M::allowRule}, request);
}

asio::awaitable<RemoveRuleReply> DaemonCalls::removeRule(const RemoveRuleRequest& request) {
  return send<RemoveRuleReply>(*connection_, {"removeRule(_:)", M::removeRule}, request);
}

asio::awaitable<RunPolicyReply> DaemonCalls::runPolicy(const RunPolicyRequest& request) {
  return send<RunPolicyReply>(*connection_, {"runPolicy(_:)", M::runPolicy}, request);
}

asio::awaitable<SetNetworkModeReply> DaemonCalls::setNetworkMode(const SetNetworkModeRequest& request) {
  return send<SetNetworkModeReply>(*connection_, {"setNetworkMode(_:)", M::setNetworkMode}, request);
}

asio::awaitable<SetAgentPermissionsReply> DaemonCalls::setAgentPermissions(const SetAgentPermissionsRequest& request) {
  return send<SetAgentPermissionsReply>(*connection_, {"setAgentPermissions(_:)", M::setAgentPermissions}, request);
}

asio::awaitable<SetAgentModelReply> DaemonCalls::setAgentModel(const SetAgentModelRequest& request) {
  return send<SetAgentModelReply>(*connection_, {"setAgentModel(_:)", M::setAgentModel}, request);
}

asio::awaitable<ImportFilesReply> DaemonCalls::importFiles(const ImportFilesRequest& request,
                                                           std::span<const int> files) {
  return send<ImportFilesReply>(*connection_, {"importFiles(_:files:)", M::importFiles}, request, files);
}

asio::awaitable<SignInWaysReply> DaemonCalls::signInWays(const SignInWaysRequest& request) {
  return send<SignInWaysReply>(*connection_, {"signInWays(_:)", M::signInWays}, request);
}

}  // namespace nimbar
