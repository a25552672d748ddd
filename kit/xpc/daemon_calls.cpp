#include "kit/xpc/daemon_calls.h"

#include "kit/xpc/daemon_calls_send.h"

namespace nimbar {

using namespace daemon_calls_detail;

namespace {

asio::awaitable<std::vector<ImageSummary>> imagesOf(asio::awaitable<ImageListReply> call) {
  ImageListReply reply = co_await std::move(call);
  co_return std::move(reply.images);
}

}  // namespace

DaemonCalls::DaemonCalls(std::shared_ptr<DaemonConnection> connection) : connection_(std::move(connection)) {}

// ---------------------------------------------------------------------------------------------
// Runs and their shell terminals

asio::awaitable<UniqueFd> DaemonCalls::openShell(std::string runId, std::int64_t rows, std::int64_t columns) {
  return send<UniqueFd>(*connection_, {"openShell(_:rows:columns:)", M::openShell, &shellSize<std::string>}, runId,
                        rows, columns);
}

asio::awaitable<RunSummary> DaemonCalls::stopRun(std::string runId) {
  return send<RunSummary>(*connection_, {"stopRun(_:)", M::stopRun}, runId);
}

asio::awaitable<RunSummary> DaemonCalls::pauseRun(std::string runId) {
  return send<RunSummary>(*connection_, {"pauseRun(_:)", M::pauseRun}, runId);
}

asio::awaitable<RunSummary> DaemonCalls::setRunLabel(const SetRunLabelRequest& request) {
  return send<RunSummary>(*connection_, {"setRunLabel(_:)", M::setRunLabel}, request);
}

asio::awaitable<std::vector<RunSummary>> DaemonCalls::listRuns() { return listRuns(RunListRequest{}); }

asio::awaitable<std::vector<RunSummary>> DaemonCalls::listRuns(const RunListRequest& request) {
  return send<std::vector<RunSummary>>(*connection_, {"listRuns(_:)", M::listRuns}, request);
}

asio::awaitable<RunSummary> DaemonCalls::getRun(std::string runId) {
  return send<RunSummary>(*connection_, {"getRun(_:)", M::getRun}, runId);
}

// ---------------------------------------------------------------------------------------------
// Images and image builds

asio::awaitable<std::vector<ImageSummary>> DaemonCalls::listImages() { return imagesOf(imageList()); }

asio::awaitable<ImageListReply> DaemonCalls::imageList() {
  return send<ImageListReply>(*connection_, {"imageList()", M::listImages});
}

asio::awaitable<ImageStatusReply> DaemonCalls::imageStatus(const ImageRequest& request) {
  return send<ImageStatusReply>(*connection_, {"imageStatus(_:)", M::imageStatus}, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildImage(const ImageRequest& request) {
  return send<BuildStartReply>(*connection_, {"buildImage(_:)", M::buildImage}, request);
}

asio::awaitable<BuildStartReply> DaemonCalls::buildBase(const BuildBaseRequest& request) {
  return send<BuildStartReply>(*connection_, {"buildBase(_:)", M::buildBase}, request);
}

asio::awaitable<BuildSummary> DaemonCalls::cancelBuild(std::string buildId) {
  return send<BuildSummary>(*connection_, {"cancelBuild(_:)", M::cancelBuild}, buildId);
}

asio::awaitable<std::vector<BuildSummary>> DaemonCalls::listBuilds() { return listBuilds(BuildListRequest{}); }

asio::awaitable<std::vector<BuildSummary>> DaemonCalls::listBuilds(const BuildListRequest& request) {
  return send<std::vector<BuildSummary>>(*connection_, {"listBuilds(_:)", M::listBuilds}, request);
}

asio::awaitable<BuildLogChunk> DaemonCalls::readBuildLog(std::string buildId, std::int64_t offset) {
  return send<BuildLogChunk>(*connection_, {"readBuildLog(_:offset:)", M::readBuildLog}, buildId, offset);
}

// ---------------------------------------------------------------------------------------------
// Custom images and image sessions

asio::awaitable<std::vector<CustomImageSummary>> DaemonCalls::listCustomImages(const ListCustomImagesRequest& request) {
  return send<std::vector<CustomImageSummary>>(
      *connection_, {"listCustomImages(_:)", M::listCustomImages, &validated<ListCustomImagesRequest>}, request);
}

asio::awaitable<ImageSessionStarted> DaemonCalls::startImageSession(const StartImageSessionRequest& request) {
  return send<ImageSessionStarted>(
      *connection_, {"startImageSession(_:)", M::startImageSession, &validated<StartImageSessionRequest>}, request);
}

asio::awaitable<ImageSessionStatusReply> DaemonCalls::imageSessionStatus(const BuildID& sessionId) {
  return send<ImageSessionStatusReply>(*connection_, {"imageSessionStatus(_:)", M::imageSessionStatus}, sessionId);
}

asio::awaitable<UniqueFd> DaemonCalls::openImageSessionShell(const BuildID& sessionId, std::int64_t rows,
                                                             std::int64_t columns) {
  return send<UniqueFd>(*connection_,
                        {"openImageSessionShell(_:rows:columns:)", M::openImageSessionShell, &shellSize<BuildID>},
                        sessionId, rows, columns);
}

asio::awaitable<CreateCustomImageReply> DaemonCalls::createCustomImage(const CreateCustomImageRequest& request) {
  return send<CreateCustomImageReply>(*connection_, {"createCustomImage(_:)", M::createCustomImage}, request);
}

asio::awaitable<void> DaemonCalls::cancelImageSession(const BuildID& sessionId) {
  return dropReply(send<CustomImageDone>(*connection_, {"cancelImageSession(_:)", M::cancelImageSession}, sessionId));
}

asio::awaitable<void> DaemonCalls::renameCustomImageTag(const RenameCustomImageTagRequest& request) {
  return dropReply(
      send<CustomImageDone>(*connection_, {"renameCustomImageTag(_:)", M::renameCustomImageTag}, request));
}

asio::awaitable<void> DaemonCalls::deleteCustomImage(const CustomImageID& imageId) {
  return dropReply(send<CustomImageDone>(*connection_, {"deleteCustomImage(_:)", M::deleteCustomImage}, imageId));
}

asio::awaitable<void> DaemonCalls::setCustomImageChoice(const SetCustomImageChoiceRequest& request) {
  return dropReply(send<CustomImageDone>(
      *connection_, {"setCustomImageChoice(_:)", M::setCustomImageChoice, &validated<SetCustomImageChoiceRequest>},
      request));
}

}  // namespace nimbar
