#include "daemon/nimbard/api/golden/golden_calls.h"

#include "daemon/nimbard/api/frame/call_frame.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/image/custom_image_limits.h"
#include "kit/run/daemon_stopping.h"
#include "kit/vocab/shell_limits.h"

namespace nimbar::daemon {
namespace {

void refuseWhileStopping(const ServeState& state) {
  if (state.isStopping()) throw daemonStopping();
}

// The record rules were applied while decoding; they run again so a record that did not come
// through the decoder is held to them too.
void checkTag(const std::optional<CustomImageTag>& tag) {
  if (tag) CustomImageTag::parse(tag->rawValue());
}

}  // namespace

std::vector<CustomImageSummary> listCustomImagesCall(const ServeServices& services, const ServeState& state,
                                                     std::string_view data) {
  refuseWhileStopping(state);
  const auto request = goldenRequest<ListCustomImagesRequest>(data);
  request.validate();
  return services.goldenImages->list(request.projectRoot, request.agentId);
}

ImageSessionStarted startImageSessionCall(const ServeServices& services, const ServeState& state,
                                          std::string_view data) {
  refuseWhileStopping(state);
  const auto request = goldenRequest<StartImageSessionRequest>(data);
  request.validate();
  checkTag(request.tag);
  if (request.sourceId) CustomImageLimits::parse<CustomImageIDPrefix>(request.sourceId->rawValue());
  return services.goldenImages->startSession(request);
}

ImageSessionStatusReply imageSessionStatusCall(const ServeServices& services, std::string_view sessionId) {
  return services.goldenImages->sessionStatus(CustomImageLimits::parse<BuildIDPrefix>(sessionId));
}

CreateCustomImageReply createCustomImageCall(const ServeServices& services, const ServeState& state,
                                             std::string_view data) {
  refuseWhileStopping(state);
  const auto request = goldenRequest<CreateCustomImageRequest>(data);
  CustomImageLimits::parse<BuildIDPrefix>(request.sessionId.rawValue());
  checkTag(request.tag);
  return services.goldenImages->create(request);
}

CustomImageDone cancelImageSessionCall(const ServeServices& services, std::string_view sessionId) {
  services.goldenImages->cancelSession(CustomImageLimits::parse<BuildIDPrefix>(sessionId));
  return {};
}

CustomImageDone renameCustomImageTagCall(const ServeServices& services, const ServeState& state,
                                         std::string_view data) {
  refuseWhileStopping(state);
  const auto request = goldenRequest<RenameCustomImageTagRequest>(data);
  const CustomImageID image = CustomImageLimits::parse<CustomImageIDPrefix>(request.imageId.rawValue());
  checkTag(request.newTag);
  services.goldenImages->renameTag(image, request.newTag);
  return {};
}

CustomImageDone deleteCustomImageCall(const ServeServices& services, const ServeState& state,
                                      std::string_view imageId) {
  refuseWhileStopping(state);
  services.goldenImages->remove(CustomImageLimits::parse<CustomImageIDPrefix>(imageId));
  return {};
}

CustomImageDone setCustomImageChoiceCall(const ServeServices& services, const ServeState& state,
                                         std::string_view data) {
  refuseWhileStopping(state);
  const auto request = goldenRequest<SetCustomImageChoiceRequest>(data);
  request.validate();
  if (const auto& tag = request.choice.tag()) CustomImageTag::parse(tag->rawValue());
  services.goldenImages->setChoice(request);
  return {};
}

void openImageSessionShellCall(ServeServices services, std::shared_ptr<ServeState> state, std::string sessionId,
                               std::int64_t rows, std::int64_t columns, XPCReply reply) {
  auto owned = std::make_shared<XPCReply>(std::move(reply));
  runTask([services = std::move(services), state = std::move(state), sessionId = std::move(sessionId), rows, columns,
           owned] {
    replyWithTerminal(std::move(*owned), [&] {
      refuseWhileStopping(*state);
      const BuildID session = CustomImageLimits::parse<BuildIDPrefix>(sessionId);
      ShellLimits::checkSize(rows, columns);
      return services.goldenImages->openSessionShell(session, rows, columns);
    });
  });
}

}  // namespace nimbar::daemon
