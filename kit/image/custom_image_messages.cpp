#include "kit/image/custom_image_messages.h"

#include "kit/image/custom_image_limits.h"

namespace nimbar {

namespace {
// Reads the fields by the record's table, then runs the record's own checks.
template <class T, class Check>
T readChecked(const codec::Json& j, codec::Reader& r, Check check) {
  T value = codec::readRecord<T>(j, r);
  check(value);
  return value;
}
}  // namespace

ListCustomImagesRequest ListCustomImagesRequest::make(std::optional<std::string> projectRoot,
                                                      std::optional<std::string> agentId) {
  ListCustomImagesRequest request{std::move(projectRoot), std::move(agentId)};
  request.validate();
  return request;
}

void ListCustomImagesRequest::validate() const {
  if (projectRoot) CustomImageLimits::checkProjectRoot(*projectRoot);
  if (agentId) CustomImageLimits::checkAgentId(*agentId);
}

ListCustomImagesRequest readJSON(std::type_identity<ListCustomImagesRequest>, const codec::Json& j, codec::Reader& r) {
  return readChecked<ListCustomImagesRequest>(j, r, [](const auto& v) { v.validate(); });
}
codec::Json writeJSON(const ListCustomImagesRequest& v, codec::Writer& w) { return codec::writeRecord(v, w); }

StartImageSessionRequest StartImageSessionRequest::make(std::string projectRoot, std::string agentId,
                                                        ImageSessionMode mode, std::optional<CustomImageID> sourceId,
                                                        std::optional<CustomImageTag> tag) {
  StartImageSessionRequest request{std::move(projectRoot), std::move(agentId), mode, std::move(sourceId),
                                   std::move(tag)};
  request.validate();
  return request;
}

void StartImageSessionRequest::validate() const {
  CustomImageLimits::checkProjectRoot(projectRoot);
  CustomImageLimits::checkAgentId(agentId);
  if ((mode == ImageSessionMode::edit) != sourceId.has_value())
    throw NimbarError(NimbarError::Code::invalidState, std::string(modeSourceMessage));
}

StartImageSessionRequest readJSON(std::type_identity<StartImageSessionRequest>, const codec::Json& j,
                                  codec::Reader& r) {
  return readChecked<StartImageSessionRequest>(j, r, [](const auto& v) { v.validate(); });
}
codec::Json writeJSON(const StartImageSessionRequest& v, codec::Writer& w) { return codec::writeRecord(v, w); }

ImageSessionStatusReply readJSON(std::type_identity<ImageSessionStatusReply>, const codec::Json& j, codec::Reader& r) {
  return readChecked<ImageSessionStatusReply>(
      j, r, [](const auto& v) { CustomImageLimits::checkFound(v.foundFiles, v.privilegeFault); });
}
codec::Json writeJSON(const ImageSessionStatusReply& v, codec::Writer& w) { return codec::writeRecord(v, w); }

CreateCustomImageReply readJSON(std::type_identity<CreateCustomImageReply>, const codec::Json& j, codec::Reader& r) {
  return readChecked<CreateCustomImageReply>(
      j, r, [](const auto& v) { CustomImageLimits::checkFound(v.foundFiles, v.privilegeFault); });
}
codec::Json writeJSON(const CreateCustomImageReply& v, codec::Writer& w) { return codec::writeRecord(v, w); }

SetCustomImageChoiceRequest SetCustomImageChoiceRequest::make(std::string projectRoot, std::string agentId,
                                                              CustomImageChoice choice) {
  SetCustomImageChoiceRequest request{std::move(projectRoot), std::move(agentId), std::move(choice)};
  request.validate();
  return request;
}

void SetCustomImageChoiceRequest::validate() const {
  CustomImageLimits::checkProjectRoot(projectRoot);
  CustomImageLimits::checkAgentId(agentId);
}

SetCustomImageChoiceRequest readJSON(std::type_identity<SetCustomImageChoiceRequest>, const codec::Json& j,
                                     codec::Reader& r) {
  return readChecked<SetCustomImageChoiceRequest>(j, r, [](const auto& v) { v.validate(); });
}
codec::Json writeJSON(const SetCustomImageChoiceRequest& v, codec::Writer& w) { return codec::writeRecord(v, w); }

CustomImageDone readJSON(std::type_identity<CustomImageDone>, const codec::Json&, codec::Reader&) { return {}; }
codec::Json writeJSON(const CustomImageDone&, codec::Writer&) { return codec::Json::object(); }

}  // namespace nimbar
