// A selector byte and argument bytes through the checks of the served calls, with fake
// services: every call ends in a reply value or a NimbarError, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/nimbard/api/events/event_calls.h"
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
    switch (data[0] % 11) {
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
      default: stopRunCall(s, bytes); break;
    }
  } catch (const NimbarError&) {
    // A refusal is an answer.
  }
  return 0;
}
