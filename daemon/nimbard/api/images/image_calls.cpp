#include "daemon/nimbard/api/images/image_calls.h"

#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

bool isPlainName(std::string_view text) {
  if (text.empty() || text.size() > Limit::nameBytes) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 31 || c == 127) return false;
  }
  return true;
}

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

}  // namespace

void ImageRequests::checkAgent(std::string_view agentId) {
  if (!isPlainName(agentId)) throw refuse("the agent id");
}

void ImageRequests::checkProjectRoot(std::string_view root) {
  if (!root.starts_with('/') || root.size() > Limit::pathBytes || root.find('\0') != std::string_view::npos) {
    throw refuse("the project root");
  }
}

ImageRequest ImageRequests::imageRequest(std::string_view data) {
  auto request = decodeRequest<ImageRequest>(data);
  checkProjectRoot(request.projectRoot);
  checkAgent(request.agentId);
  return request;
}

BuildBaseRequest ImageRequests::baseRequest(std::string_view data) {
  auto request = decodeRequest<BuildBaseRequest>(data);
  checkAgent(request.agentId);
  if (request.baseDefinition && !isPlainName(*request.baseDefinition)) throw refuse("the base definition");
  return request;
}

BuildListRequest ImageRequests::buildFilter(std::string_view data) {
  if (data.size() > Limit::requestBytes) throw tooLarge("The filter");
  const BuildListRequest filter = data.empty() ? BuildListRequest{} : XPCEnvelope::decode<BuildListRequest>(data);
  if (filter.limit < 1 || filter.limit > Limit::page || filter.offset < 0 || filter.offset > 1'000'000) {
    throw NimbarError(NimbarError::Code::invalidState,
                      "The page must hold 1 to " + std::to_string(Limit::page) + " builds and start at 0 or more.");
  }
  if (filter.projectRoot) checkProjectRoot(*filter.projectRoot);
  if (filter.agentId) checkAgent(*filter.agentId);
  return filter;
}

BuildID ImageRequests::buildID(std::string_view text) {
  if (text.size() <= Limit::nameBytes) {
    if (auto id = BuildID::fromRawValue(text)) return *id;
  }
  throw NimbarError(NimbarError::Code::notFound, "No build with this id exists.");
}

BuildLogChunk ImageRequests::bounded(BuildLogChunk chunk, const BuildID& build, std::int64_t offset) {
  chunk.buildId = build.rawValue();
  constexpr auto most = static_cast<std::size_t>(BuildLogChunk::maxBytes);
  if (chunk.bytes.size() > most) {
    chunk.bytes.resize(most);
    chunk.ended = false;
  }
  // The offset is at most 2^40 and the bytes at most 65,536: the sum fits.
  chunk.nextOffset = offset + static_cast<std::int64_t>(chunk.bytes.size());
  return chunk;
}

ImageListReply listImagesCall(const ServeServices& services) {
  const std::optional<ImageSettings> settings = services.globalImageSettings();
  ImageListReply reply;
  reply.images = services.listImages(settings ? settings->maxAgeDays : ImageSettings::defaultMaxAgeDays);
  reply.autoRebuild = settings ? settings->autoRebuild : false;
  return reply;
}

ImageStatusReply imageStatusCall(const ServeServices& services, std::string_view data) {
  return services.images->status(ImageRequests::imageRequest(data));
}

BuildStartReply buildImageCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.images->buildImage(ImageRequests::imageRequest(data));
}

BuildStartReply buildBaseCall(const ServeServices& services, const ServeState& state, std::string_view data) {
  refuseWhileStopping(state);
  return services.images->buildBase(ImageRequests::baseRequest(data));
}

BuildSummary cancelBuildCall(const ServeServices& services, std::string_view buildId) {
  return services.images->cancel(ImageRequests::buildID(buildId));
}

std::vector<BuildSummary> listBuildsCall(const ServeServices& services, std::string_view filter) {
  return services.images->list(ImageRequests::buildFilter(filter));
}

BuildLogChunk readBuildLogCall(const ServeServices& services, std::string_view buildId, std::int64_t offset) {
  const BuildID build = ImageRequests::buildID(buildId);
  if (offset < 0 || offset > Limit::logOffset) {
    throw NimbarError(NimbarError::Code::invalidState, "The log offset must be 0 or more and in range.");
  }
  return ImageRequests::bounded(services.images->readLog(build, offset, BuildLogChunk::maxBytes), build, offset);
}

}  // namespace nimbar::daemon
