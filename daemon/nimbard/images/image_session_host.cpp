#include "daemon/nimbard/images/image_session_host.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

VMManagerSessionHost::VMManagerSessionHost(std::shared_ptr<VMManager> manager, SessionVMMaker makeSessionVM)
    : manager_(std::move(manager)), makeSessionVM_(std::move(makeSessionVM)) {}

asio::awaitable<std::shared_ptr<ImageSessionVM>> VMManagerSessionHost::startSessionVM(VMStartRequest request,
                                                                                      VMSinks sinks) {
  if (request.role != LinuxVMRole::imageSession) {
    throw NimbarError(NimbarError::Code::internal, "An image session needs a session VM.");
  }
  StartedVM started = co_await manager_->start(std::move(request), std::move(sinks));
  co_return makeSessionVM_(manager_, std::move(started));
}

}  // namespace nimbar::daemon
