// What a client asks the daemon to start: the request of the start-run call, the task text it
// may carry, and the kind of each of the agent's standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/codec/record.h"
#include "kit/vocab/custom_image_tag.h"
#include "kit/run/guest_user.h"
#include "kit/vocab/run_state.h"

namespace nimbar {

// The task text handed to the agent at start; always 1 to 65536 UTF-8 bytes without NUL.
class RunPrompt {
 public:
  static constexpr std::size_t maxBytes = 65536;
  static constexpr std::string_view ruleMessage = "The prompt must be 1 to 65536 bytes and hold no NUL character.";

  static bool isValid(std::string_view text) noexcept;
  // None when the text breaks the rule.
  static std::optional<RunPrompt> make(std::string_view text);
  // Throws NimbarError configInvalid with `ruleMessage`.
  static RunPrompt parse(std::string_view text);

  const std::string& text() const noexcept { return text_; }

  bool operator==(const RunPrompt&) const = default;

 private:
  explicit RunPrompt(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

RunPrompt readJSON(std::type_identity<RunPrompt>, const codec::Json& j, codec::Reader& r);
codec::Json writeJSON(const RunPrompt& prompt, codec::Writer& w);

enum class StreamKind : std::uint8_t { tty, pipe };

constexpr auto enumOf(std::type_identity<StreamKind>) {
  using enum StreamKind;
  return codec::enumeration<StreamKind>("StreamKind", {{tty, "tty"}, {pipe, "pipe"}});
}

struct StartRunRequest {
  static constexpr std::string_view autoModel = "auto";

  std::string agentId{};
  std::string projectRoot{};
  std::string workingFolder{};
  std::int64_t columns = 80;
  std::int64_t rows = 24;
  std::string term = "xterm-256color";
  std::map<std::string, std::string> environment{};
  std::vector<std::string> arguments{};
  StreamKind stdin = StreamKind::tty;
  StreamKind stdout = StreamKind::tty;
  StreamKind stderr = StreamKind::tty;
  // Run-level choices that override the settings files for this one run.
  std::optional<std::string> profile{};
  std::optional<FilesystemMode> filesystemMode{};
  std::optional<GuestUser> guestUser{};
  std::optional<NetworkMode> networkMode{};
  std::optional<std::vector<std::string>> allow{};
  std::optional<ChangeApplyMode> changeApply{};
  std::optional<std::string> vmProfile{};
  std::optional<std::int64_t> cpus{};
  std::optional<std::string> memory{};
  std::optional<std::int64_t> imageVersion{};
  std::optional<bool> waitForImage{};
  std::optional<bool> noSavedState{};
  std::optional<bool> detached{};
  std::optional<std::string> resumeOf{};
  std::optional<std::vector<std::string>> volumes{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::vector<std::string>> ports{};
  std::optional<std::vector<std::string>> deny{};
  std::optional<std::vector<std::string>> blockAddresses{};
  std::optional<std::vector<std::string>> blockCountries{};
  std::optional<std::vector<std::string>> bypass{};
  std::optional<std::string> contextSize{};
  std::optional<std::vector<std::string>> mcpAllow{};
  std::optional<std::string> signIn{};
  std::optional<CustomImageTag> imageTag{};
  std::optional<RunPrompt> prompt{};

  // True when `model` is exactly "auto".
  bool asksForAutoModel() const { return model && *model == autoModel; }

  bool operator==(const StartRunRequest&) const = default;
};

// Fields are read in this order, so the first fault reported is the one of the lowest field.
constexpr auto recordOf(std::type_identity<StartRunRequest>) {
  using R = StartRunRequest;
  return codec::record<R>(codec::kPlainRules,
                          codec::field("agentId", &R::agentId),
                          codec::field("projectRoot", &R::projectRoot),
                          codec::field("workingFolder", &R::workingFolder),
                          codec::field("columns", &R::columns),
                          codec::field("rows", &R::rows),
                          codec::field("term", &R::term),
                          codec::field("environment", &R::environment),
                          codec::field("arguments", &R::arguments),
                          codec::field("stdin", &R::stdin),
                          codec::field("stdout", &R::stdout),
                          codec::field("stderr", &R::stderr),
                          codec::field("profile", &R::profile),
                          codec::field("filesystemMode", &R::filesystemMode),
                          codec::field("guestUser", &R::guestUser),
                          codec::field("networkMode", &R::networkMode),
                          codec::field("allow", &R::allow),
                          codec::field("changeApply", &R::changeApply),
                          codec::field("vmProfile", &R::vmProfile),
                          codec::field("cpus", &R::cpus),
                          codec::field("memory", &R::memory),
                          codec::field("imageVersion", &R::imageVersion),
                          codec::field("waitForImage", &R::waitForImage),
                          codec::field("noSavedState", &R::noSavedState),
                          codec::field("detached", &R::detached),
                          codec::field("resumeOf", &R::resumeOf),
                          codec::field("volumes", &R::volumes),
                          codec::field("model", &R::model),
                          codec::field("effort", &R::effort),
                          codec::field("ports", &R::ports),
                          codec::field("deny", &R::deny),
                          codec::field("blockAddresses", &R::blockAddresses),
                          codec::field("blockCountries", &R::blockCountries),
                          codec::field("bypass", &R::bypass),
                          codec::field("contextSize", &R::contextSize),
                          codec::field("mcpAllow", &R::mcpAllow),
                          codec::field("signIn", &R::signIn),
                          codec::field("imageTag", &R::imageTag),
                          codec::field("prompt", &R::prompt));
}

}  // namespace nimbar
