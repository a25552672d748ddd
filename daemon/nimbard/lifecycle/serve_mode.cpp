// Serve mode: the daemon as the service the app talks to. Until it is assembled here, `serve`
// reports that this build cannot serve and ends with a failure status.
#include "daemon/nimbard/lifecycle/foreground_runner.h"

namespace nimbar::daemon {

asio::awaitable<std::int32_t> ForegroundRunner::serve(const ForegroundOptions&) const {
  co_return fail(NimbarError(NimbarError::Code::internal, "Serve mode is not available in this build of nimbard."));
}

}  // namespace nimbar::daemon
