#include "daemon/nimbard/api/config/config_calls.h"

#include "daemon/nimbard/api/frame/call_frame.h"
#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {

void checkOverrides(std::string_view overrides) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!overrides.empty() && space(overrides.front())) overrides.remove_prefix(1);
  while (!overrides.empty() && space(overrides.back())) overrides.remove_suffix(1);
  if (overrides.empty() || overrides == "{}" || overrides == "null") return;
  throw NimbarError(NimbarError::Code::invalidState, "Run-level overrides are not in this version of Nimbar.");
}

ConfigFileText readConfigFileCall(const ServeServices& services, std::string_view path) {
  check(path, Limit::pathBytes, "The path");
  return services.config->read(std::string(path));
}

std::vector<Diagnostic> validateConfigCall(const ServeServices& services, std::string_view path, std::string_view text) {
  check(path, Limit::pathBytes, "The path");
  check(text, Limit::textBytes, "The text");
  return services.config->validate(std::string(path), std::string(text));
}

ConfigSaveResult saveConfigFileCall(const ServeServices& services, std::string_view path, std::string_view text,
                                    std::string_view baseHash) {
  check(path, Limit::pathBytes, "The path");
  check(text, Limit::textBytes, "The text");
  check(baseHash, Limit::nameBytes, "The base hash");
  return services.config->save(std::string(path), std::string(text), std::string(baseHash));
}

void effectiveConfigCall(ServeServices services, std::string projectId, std::string agentId, XPCData overrides,
                         XPCReply reply) {
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([services = std::move(services), projectId = std::move(projectId), agentId = std::move(agentId),
           overrides = std::move(overrides), owned] {
    std::string json;
    try {
      check(projectId, Limit::nameBytes, "The project id");
      check(agentId, Limit::nameBytes, "The agent id");
      check(overrides, Limit::requestBytes, "The overrides");
      checkOverrides(overrides);
      json = services.effectiveConfig(projectId, agentId);
    } catch (...) {
      owned->values(XPCEnvelope::errorReply(callError(std::current_exception())));
      return;
    }
    owned->payloadError(XPCData(std::move(json)), std::nullopt);
  });
}

}  // namespace nimbar::daemon
