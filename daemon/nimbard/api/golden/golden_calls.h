// The golden image calls: list a project's golden images, start, watch, open a shell in, save
// and cancel an image session, rename a series' tag, delete an image and set the project's
// choice. JSON requests decode leniently ("The request is not valid."); ids are parsed by their
// prefix, so a session id is never taken for an image id or the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"
#include "kit/xpc/nimbar_daemon_protocol.h"

namespace nimbar::daemon {

std::vector<CustomImageSummary> listCustomImagesCall(const ServeServices& services, const ServeState& state,
                                                     std::string_view data);
ImageSessionStarted startImageSessionCall(const ServeServices& services, const ServeState& state,
                                          std::string_view data);
ImageSessionStatusReply imageSessionStatusCall(const ServeServices& services, std::string_view sessionId);
CreateCustomImageReply createCustomImageCall(const ServeServices& services, const ServeState& state,
                                             std::string_view data);
CustomImageDone cancelImageSessionCall(const ServeServices& services, std::string_view sessionId);
CustomImageDone renameCustomImageTagCall(const ServeServices& services, const ServeState& state, std::string_view data);
CustomImageDone deleteCustomImageCall(const ServeServices& services, const ServeState& state, std::string_view imageId);
CustomImageDone setCustomImageChoiceCall(const ServeServices& services, const ServeState& state, std::string_view data);

// Its own reply path, no outcome line: the handle goes out with the reply, which owns it until
// its frame is sent.
void openImageSessionShellCall(ServeServices services, std::shared_ptr<ServeState> state, std::string sessionId,
                               std::int64_t rows, std::int64_t columns, XPCReply reply);

}  // namespace nimbar::daemon
