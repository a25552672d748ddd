// The image and build calls: the image list, a project's image status, image and base builds,
// build cancel and list, and reading a build's log in bounded chunks. Each checks its arguments
// in a fixed order, then asks the bundle's `images` (or its two image listing operations).
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/nimbard/services/serve_services.h"
#include "daemon/nimbard/services/serve_state.h"

namespace nimbar::daemon {

namespace ImageRequests {
// Not empty, at most 128 bytes, no scalar 0 to 31 and none 127: "the agent id".
void checkAgent(std::string_view agentId);
// Begins with "/", at most 4096 bytes, no NUL: "the project root".
void checkProjectRoot(std::string_view root);
ImageRequest imageRequest(std::string_view data);
BuildBaseRequest baseRequest(std::string_view data);
// Empty data is the default filter (limit 50, offset 0).
BuildListRequest buildFilter(std::string_view data);
// A malformed or over-long id is a missing build: notFound "No build with this id exists.".
BuildID buildID(std::string_view text);
// The service's chunk as sent: the asked id, at most BuildLogChunk::maxBytes bytes (then not
// ended), and the next offset counted from the asked offset.
BuildLogChunk bounded(BuildLogChunk chunk, const BuildID& build, std::int64_t offset);
}  // namespace ImageRequests

ImageListReply listImagesCall(const ServeServices& services);
ImageStatusReply imageStatusCall(const ServeServices& services, std::string_view data);
BuildStartReply buildImageCall(const ServeServices& services, const ServeState& state, std::string_view data);
BuildStartReply buildBaseCall(const ServeServices& services, const ServeState& state, std::string_view data);
BuildSummary cancelBuildCall(const ServeServices& services, std::string_view buildId);
std::vector<BuildSummary> listBuildsCall(const ServeServices& services, std::string_view filter);
BuildLogChunk readBuildLogCall(const ServeServices& services, std::string_view buildId, std::int64_t offset);

}  // namespace nimbar::daemon
