// A selector byte and argument bytes through the checks of the served calls, with fake
// services: every call ends in a reply value or a NimbarError, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/nimbard/api/changes/change_calls.h"
#include "daemon/nimbard/api/config/config_calls.h"
#include "daemon/nimbard/api/credentials/credential_calls.h"
#include "daemon/nimbard/api/events/event_calls.h"
#include "daemon/nimbard/api/golden/golden_calls.h"
#include "daemon/nimbard/api/guidance/guidance_calls.h"
#include "daemon/nimbard/api/images/image_calls.h"
#include "daemon/nimbard/api/policy/policy_calls.h"
#include "daemon/nimbard/api/runs/context_calls.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "daemon/nimbard/api/runs/run_calls.h"
#include "daemon/nimbard/services/interim_run_control.h"

namespace {

using namespace nimbar;
using namespace nimbar::daemon;

class OneRunReader : public RunReading {
 public:
  std::vector<Run> list(const RunListRequest&) override { return {run()}; }
  std::optional<Run> get(const RunID& id) override {
    if (id.rawValue().back() % 2 == 0) return std::nullopt;
    Run r = run();
    r.id = id;
    return r;
  }
  static Run run() {
    Run r;
    r.id = *RunID::fromRawValue("run_01HZX00000000000000000000B");
    r.state = RunState::paused;
    return r;
  }
};

class EmptyEvents : public EventReading {
 public:
  EventsPage events(const EventsRequest&, const RunID&) override { return {}; }
  NetworkCoverage networkCoverage(const RunID&) override { return {}; }
  EventBlobReply eventBlob(const EventBlobRequest&, const RunID&) override { return {}; }
};

ServeServices services() {
  ServeServices s;
  s.runs = std::make_shared<InterimRunControl>(nullptr);
  s.reader = std::make_shared<OneRunReader>();
  s.events = std::make_shared<EmptyEvents>();
  s.setRunLabel = [](const RunID&, const std::optional<std::optional<std::string>>&, std::optional<bool>) {};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const ServeServices s = services();
  static ServeState state;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 40) {
      case 0: parseStartRequest(bytes); break;
      case 1: listRunsCall(s, bytes); break;
      case 2: getRunCall(s, bytes); break;
      case 3: setRunLabelCall(s, bytes); break;
      case 4: pauseRunCall(s, state, bytes); break;
      case 5: eventsCall(s, bytes); break;
      case 6: eventBlobCall(s, bytes); break;
      case 7: allEventsCall(s, bytes); break;
      case 8: networkHostsCall(s, bytes); break;
      case 9: networkCoverageCall(s, bytes); break;
      case 10: stopRunCall(s, bytes); break;
      case 11: typeContextCommandCall(s, state, bytes); break;
      case 12: readContextFileCall(s, state, bytes); break;
      case 13: imageStatusCall(s, bytes); break;
      case 14: buildBaseCall(s, state, bytes); break;
      case 15: listBuildsCall(s, bytes); break;
      case 16: readBuildLogCall(s, bytes, static_cast<std::int64_t>(size) << 30); break;
      case 17: startImageSessionCall(s, state, bytes); break;
      case 18: renameCustomImageTagCall(s, state, bytes); break;
      case 19: setCustomImageChoiceCall(s, state, bytes); break;
      case 20: imageSessionStatusCall(s, bytes); break;
      case 21: CredentialRequests::check(XPCEnvelope::decode<SetCredentialRequest>(bytes)); break;
      case 22: removeCredentialCall(s, bytes); break;
      case 23: checkOverrides(bytes); break;
      case 24: setNetworkModeCall(s, state, bytes); break;
      case 25: setAgentPermissionsCall(s, state, bytes); break;
      case 26: allowRuleCall(s, state, bytes); break;
      case 27: removeRuleCall(s, state, bytes); break;
      case 28: setProjectSettingCall(s, state, bytes); break;
      case 29: changeSetCall(s, bytes); break;
      case 30: applyCall(s, state, bytes); break;
      case 31: fileHistoryCall(s, bytes); break;
      case 32: fileVersionDiffCall(s, bytes); break;
      case 33: deleteRunCall(s, state, bytes); break;
      case 34: runDiskUseCall(s, state, bytes); break;
      case 35: reportAdviceStepCall(s, state, bytes); break;
      case 36: setMcpServerWayCall(s, state, bytes); break;
      case 37: setMemoryLinkCall(s, state, bytes); break;
      case 38: decideMemoryProposalCall(s, state, bytes); break;
      default: undoCall(s, state, bytes); break;
    }
  } catch (const NimbarError&) {
    // A refusal is an answer.
  }
  return 0;
}
