// Golden-image messages: listing golden images, starting and following an image session, saving
// a session as a golden image, renaming a series' tag and choosing a project agent's image. The
// requests check themselves when made, before they are sent, and when they are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/foundation/identifiers.h"
#include "kit/vocab/custom_image_tag.h"

namespace nimbar {

enum class ImageSessionMode { newSeries, edit };
constexpr auto enumOf(std::type_identity<ImageSessionMode>) {
  using enum ImageSessionMode;
  return codec::enumeration<ImageSessionMode>("ImageSessionMode", {{newSeries, "new"}, {edit, "edit"}});
}

enum class ImageSessionState { starting, ready, sealing, done, failed };
constexpr auto enumOf(std::type_identity<ImageSessionState>) {
  using enum ImageSessionState;
  return codec::enumeration<ImageSessionState>(
      "ImageSessionState",
      {{starting, "starting"}, {ready, "ready"}, {sealing, "sealing"}, {done, "done"}, {failed, "failed"}});
}

struct CustomImageSummary {
  CustomImageID id{};
  std::string agentId{};
  std::string projectId{};
  std::string projectPath{};
  std::optional<CustomImageTag> tag{};
  std::string version{};  // "v<major>.<minor>.<patch>"
  std::int64_t sizeBytes = 0;
  std::int64_t createdAt = 0;
  bool inUse = false;
  bool operator==(const CustomImageSummary&) const = default;
};
constexpr auto recordOf(std::type_identity<CustomImageSummary>) {
  using R = CustomImageSummary;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("id", &R::id),
                          codec::field("agentId", &R::agentId),
                          codec::field("projectId", &R::projectId),
                          codec::field("projectPath", &R::projectPath),
                          codec::field("tag", &R::tag),
                          codec::field("version", &R::version),
                          codec::field("sizeBytes", &R::sizeBytes),
                          codec::field("createdAt", &R::createdAt),
                          codec::field("inUse", &R::inUse));
}

struct ListCustomImagesRequest {
  std::optional<std::string> projectRoot{};
  std::optional<std::string> agentId{};

  // Throws the NimbarError of the first failing check.
  static ListCustomImagesRequest make(std::optional<std::string> projectRoot, std::optional<std::string> agentId);
  void validate() const;
  bool operator==(const ListCustomImagesRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<ListCustomImagesRequest>) {
  using R = ListCustomImagesRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId));
}
ListCustomImagesRequest readJSON(std::type_identity<ListCustomImagesRequest>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const ListCustomImagesRequest& v, codec::Writer& w);

struct StartImageSessionRequest {
  static constexpr std::string_view modeSourceMessage = "Edit needs a golden image to start from; New takes none.";

  std::string projectRoot{};
  std::string agentId{};
  ImageSessionMode mode = ImageSessionMode::newSeries;
  std::optional<CustomImageID> sourceId{};
  std::optional<CustomImageTag> tag{};

  static StartImageSessionRequest make(std::string projectRoot, std::string agentId, ImageSessionMode mode,
                                       std::optional<CustomImageID> sourceId = std::nullopt,
                                       std::optional<CustomImageTag> tag = std::nullopt);
  void validate() const;
  bool operator==(const StartImageSessionRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<StartImageSessionRequest>) {
  using R = StartImageSessionRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId),
                          codec::field("mode", &R::mode),
                          codec::field("sourceId", &R::sourceId),
                          codec::field("tag", &R::tag));
}
StartImageSessionRequest readJSON(std::type_identity<StartImageSessionRequest>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const StartImageSessionRequest& v, codec::Writer& w);

struct ImageSessionStarted {
  BuildID sessionId{};
  ImageSessionState state = ImageSessionState::starting;
  bool operator==(const ImageSessionStarted&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageSessionStarted>) {
  using R = ImageSessionStarted;
  return codec::record<R>(codec::kPlainRules, codec::field("sessionId", &R::sessionId),
                          codec::field("state", &R::state));
}

struct ImageSessionStatusReply {
  ImageSessionState state = ImageSessionState::starting;
  std::optional<std::string> message{};
  std::vector<std::string> foundFiles{};
  std::optional<std::string> privilegeFault{};
  std::optional<CustomImageID> imageId{};
  bool operator==(const ImageSessionStatusReply&) const = default;
};
constexpr auto recordOf(std::type_identity<ImageSessionStatusReply>) {
  using R = ImageSessionStatusReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("state", &R::state),
                          codec::field("message", &R::message),
                          codec::field("foundFiles", &R::foundFiles),
                          codec::field("privilegeFault", &R::privilegeFault),
                          codec::field("imageId", &R::imageId));
}
ImageSessionStatusReply readJSON(std::type_identity<ImageSessionStatusReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const ImageSessionStatusReply& v, codec::Writer& w);

struct CreateCustomImageRequest {
  BuildID sessionId{};
  std::optional<CustomImageTag> tag{};
  bool allowFoundFiles = false;
  bool operator==(const CreateCustomImageRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<CreateCustomImageRequest>) {
  using R = CreateCustomImageRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("sessionId", &R::sessionId), codec::field("tag", &R::tag),
                          codec::field("allowFoundFiles", &R::allowFoundFiles));
}

struct CreateCustomImageReply {
  std::optional<CustomImageID> imageId{};
  std::optional<std::string> version{};
  std::vector<std::string> foundFiles{};
  std::optional<std::string> privilegeFault{};
  bool operator==(const CreateCustomImageReply&) const = default;
};
constexpr auto recordOf(std::type_identity<CreateCustomImageReply>) {
  using R = CreateCustomImageReply;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("imageId", &R::imageId),
                          codec::field("version", &R::version),
                          codec::field("foundFiles", &R::foundFiles),
                          codec::field("privilegeFault", &R::privilegeFault));
}
CreateCustomImageReply readJSON(std::type_identity<CreateCustomImageReply>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const CreateCustomImageReply& v, codec::Writer& w);

struct RenameCustomImageTagRequest {
  CustomImageID imageId{};
  std::optional<CustomImageTag> newTag{};  // none removes the series' tag
  bool operator==(const RenameCustomImageTagRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<RenameCustomImageTagRequest>) {
  using R = RenameCustomImageTagRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("imageId", &R::imageId), codec::field("newTag", &R::newTag));
}

struct SetCustomImageChoiceRequest {
  std::string projectRoot{};
  std::string agentId{};
  CustomImageChoice choice = CustomImageChoice::newest();

  static SetCustomImageChoiceRequest make(std::string projectRoot, std::string agentId, CustomImageChoice choice);
  void validate() const;
  bool operator==(const SetCustomImageChoiceRequest&) const = default;
};
constexpr auto recordOf(std::type_identity<SetCustomImageChoiceRequest>) {
  using R = SetCustomImageChoiceRequest;
  return codec::record<R>(codec::kPlainRules, codec::field("projectRoot", &R::projectRoot),
                          codec::field("agentId", &R::agentId), codec::field("choice", &R::choice));
}
SetCustomImageChoiceRequest readJSON(std::type_identity<SetCustomImageChoiceRequest>, const codec::Json& j,
                                     codec::Reader& r);
codec::Json writeJSON(const SetCustomImageChoiceRequest& v, codec::Writer& w);

// The empty reply of the golden-image calls that return no data; reading accepts any JSON value.
struct CustomImageDone {
  bool operator==(const CustomImageDone&) const = default;
};
CustomImageDone readJSON(std::type_identity<CustomImageDone>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const CustomImageDone& v, codec::Writer& w);

}  // namespace nimbar
