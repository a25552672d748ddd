// The daemon's command line: its grammar, the parser, the options every build of nimbard takes
// and the usage texts. The parser is written by hand because each refusal has its own sentence
// and the first offending word decides which one is shown.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbar::daemon {

// The four folder and file options; an absent option is none, "--root=" is an empty text.
struct ForegroundOptions {
  std::optional<std::string> configRoot;   // --root
  std::optional<std::string> dataRoot;     // --data-root
  std::optional<std::string> guestBinary;  // --guest-binary
  std::optional<std::string> appContents;  // --app-contents
  bool operator==(const ForegroundOptions&) const = default;
};

struct ImageBuildCommand {
  std::string project;  // never empty
  std::string agent;
  ForegroundOptions options;
  bool operator==(const ImageBuildCommand&) const = default;
};
struct BaseBuildCommand {
  std::string agent;
  ForegroundOptions options;
  bool operator==(const BaseBuildCommand&) const = default;
};
struct ServeCommand {
  ForegroundOptions options;
  bool operator==(const ServeCommand&) const = default;
};
struct VersionCommand {
  bool operator==(const VersionCommand&) const = default;
};
struct HelpCommand {
  bool operator==(const HelpCommand&) const = default;
};

using ForegroundCommand = std::variant<ImageBuildCommand, BaseBuildCommand, ServeCommand, VersionCommand, HelpCommand>;

// The only error of the parser: a sentence for the user, no error code.
class ForegroundUsageError : public std::exception {
 public:
  explicit ForegroundUsageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const ForegroundUsageError& other) const { return message_ == other.message_; }

 private:
  std::string message_;
};

struct ForegroundArguments {
  static constexpr std::string_view firstVersionAgent = "claude-code";
  static constexpr std::array<std::string_view, 2> bundledAgents = {"claude-code", "codex"};
  // The options that once existed only in development builds. Every build of nimbard takes them:
  // the app starts the daemon with them.
  static constexpr bool debugOptionsAllowed = true;
  static constexpr std::array<std::string_view, 4> debugOptionNames = {"--root", "--data-root", "--guest-binary",
                                                                        "--app-contents"};
  static const std::string& usage();
  static constexpr std::string_view debugUsage =
      "Debug builds also take --root <dir>, --data-root <dir>, --guest-binary <file> and --app-contents <dir>.";

  // The words after the program name to one command; throws ForegroundUsageError. No effect.
  static ForegroundCommand parse(const std::vector<std::string>& words, bool allowsDebugOptions = debugOptionsAllowed);
};

}  // namespace nimbar::daemon
