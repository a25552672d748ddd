// Feeds arbitrary bytes to the session finder as paths, content and timestamps: nothing may
// throw or crash, a named session is always a valid session id, and a read time has its
// nanoseconds in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/nimbard/agentstate/agent_session_finder.h"
#include "kit/foundation/identifiers.h"

using namespace nimbar;
using namespace nimbar::agentstate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto time = AgentSessionFinder::parseTime(input); time && (time->nanos < 0 || time->nanos > 999'999'999))
    std::abort();
  (void)AgentSessionFinder::lastTime(input);
  // Pieces separated by 0x00: even pieces are paths, odd pieces the content of the path before.
  for (const auto layout : {AgentSessionFinder::Layout::claudeProjects, AgentSessionFinder::Layout::codexRollouts}) {
    AgentSessionFinder finder(layout);
    std::string_view rest = input;
    bool isPath = true;
    while (!rest.empty()) {
      const auto cut = rest.find('\0');
      const std::string_view piece = rest.substr(0, cut);
      if (isPath) {
        if (const auto id = AgentSessionFinder::sessionIdInPath(piece, layout); id && !AgentSessionId::isValid(*id))
          std::abort();
        finder.restored({std::string(piece), 0600, piece.size() % 3});
        finder.collected({std::string(piece), 0600, piece.size() % 5});
      } else {
        finder.collectedBytes(piece);
      }
      isPath = !isPath;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    if (const auto id = finder.sessionId(); id && !AgentSessionId::isValid(*id)) std::abort();
  }
  return 0;
}
