// One agent's definition file: a JSON object that says how the agent is installed into a base
// image, how it is started and steered in a run, which home paths it keeps between runs, which
// model-API rules and traffic decoder it needs and how the user signs it in. The decoder is
// strict: every fault is one NimbarError of code internal, "The agent definition is not valid: "
// + reason + ".", naming the first fault only; nothing is partly decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

// The one value rule for model names, effort levels and similar names: 1 to 64 bytes, not
// starting with a hyphen, only ASCII letters, digits, ".", "-", "_", "[" and "]".
struct AgentModelValue {
  static constexpr std::size_t maxLength = 64;
  static bool isValid(std::string_view text) noexcept;
};

struct ContextSizeRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool contains(std::int64_t v) const noexcept { return v >= lower && v <= upper; }
  bool operator==(const ContextSizeRange&) const = default;
};

// Whether and how the agent takes a model and an effort level, and the context sizes it takes.
struct AgentModelOptions {
  std::optional<std::vector<std::string>> modelArgs;
  std::vector<std::string> models;
  std::optional<std::vector<std::string>> effortArgs;
  std::vector<std::string> effortLevels;
  std::optional<ContextSizeRange> contextSizeRange;

  static AgentModelOptions none() { return {}; }
  bool takesModel() const noexcept { return modelArgs.has_value(); }
  bool takesEffort() const noexcept { return effortArgs.has_value() && !effortLevels.empty(); }
  std::optional<std::vector<std::string>> modelArguments(std::string_view model) const;
  std::optional<std::vector<std::string>> effortArguments(std::string_view level) const;
  bool operator==(const AgentModelOptions&) const = default;
};

struct AgentDefinition {
  struct Install {
    static constexpr std::string_view versionPlaceholder = "${version}";
    static constexpr std::string_view unpinnedVersion = "<pinned>";
    static const std::vector<std::string>& knownKeys();

    std::string script;   // holds "${version}"
    std::string version;  // the pinned version
    std::string verify;   // the command that checks the installed agent

    // Three dot-separated digit runs, optionally "-" or "+" and [0-9A-Za-z.-]+.
    bool isPinned() const noexcept;
    // The script with every "${version}" replaced; imageBuildFailed when the version is not
    // pinned or the script does not take it.
    std::string resolvedScript() const;
    bool operator==(const Install&) const = default;
  };

  struct Launch {
    enum class SessionLayout : std::uint8_t { claudeProjects, codexRollouts };
    static std::string_view rawValue(SessionLayout layout) noexcept;

    static constexpr std::string_view sessionPlaceholder = "{session}";
    static constexpr std::string_view modelPlaceholder = "{model}";
    static constexpr std::string_view effortPlaceholder = "{effort}";
    static constexpr std::string_view promptPlaceholder = "{prompt}";
    static constexpr std::string_view endOfOptions = "--";
    static constexpr std::string_view modelListClaudeCodeInitialize = "claude-code-initialize";
    static const std::vector<std::string>& knownKeys();

    std::vector<std::string> argv;
    std::vector<std::string> skipPermissionsArgs;
    std::map<std::string, std::string> rootEnv;
    std::optional<std::vector<std::string>> resumeArgs;
    std::optional<std::vector<std::string>> continueArgs;
    std::optional<std::vector<std::string>> modelArgs;
    std::vector<std::string> models;
    std::optional<std::vector<std::string>> effortArgs;
    std::vector<std::string> effortLevels;
    std::optional<std::string> modelList;
    SessionLayout sessionLayout = SessionLayout::claudeProjects;
    std::optional<std::vector<std::string>> promptArgs;

    // The key of an element "key={effort}" whose key is [a-z][a-z0-9_.]*, else nothing.
    static std::optional<std::string> effortKey(std::string_view element);
    // At least two elements, "{prompt}" once in all, none empty, ending with "--", "{prompt}".
    static bool isPromptArgsForm(std::span<const std::string> args);
    // promptArgs with the prompt in place of "{prompt}", or nothing without a template or for a
    // prompt that is not a valid run prompt.
    std::optional<std::vector<std::string>> promptArguments(std::string_view prompt) const;
    AgentModelOptions modelOptions() const;
    bool operator==(const Launch&) const = default;
  };

  // The agent's own sign-in item that the daemon can read a token from.
  struct HostKeychainItem {
    std::string service;
    std::vector<std::string> tokenPath;
    std::vector<std::string> expiresAtPath;
    bool operator==(const HostKeychainItem&) const = default;
  };

  struct SignInSetup {
    struct HostCommand {
      std::vector<std::string> argv;
      std::string tokenPrefix;
      bool operator==(const HostCommand&) const = default;
    };
    struct HostKeychain {
      HostKeychainItem item;
      std::string tokenPrefix;
      bool operator==(const HostKeychain&) const = default;
    };
    struct Paste {
      bool operator==(const Paste&) const = default;
    };
    std::variant<HostCommand, HostKeychain, Paste> value;
    bool operator==(const SignInSetup&) const = default;
  };

  struct SignInChoice {
    std::string id;
    std::string title;
    std::string env;
    std::string header;
    std::string format;
    SignInSetup setup;
    std::optional<std::string> hint;
    bool operator==(const SignInChoice&) const = default;
  };

  struct SignInSlot {
    std::string slot;
    std::vector<std::string> hosts;
    std::vector<SignInChoice> choices;
    bool operator==(const SignInSlot&) const = default;
  };

  static constexpr std::int64_t maxPersistEntries = 8;
  static constexpr std::int64_t maxPersistBytes = 512;
  static constexpr std::size_t maxSignInChoices = 8;
  static const std::vector<std::string>& knownKeys();
  static const std::vector<HostKeychainItem>& allowedHostKeychainItems();

  std::string id;
  std::string name;
  std::string command;
  Install install;
  std::optional<Launch> launch;
  std::vector<std::string> persist;
  std::vector<std::string> rules;
  std::vector<SignInSlot> credentials;
  std::optional<std::string> decoder;

  // Reads at most `maxFileBytes` of a regular file; anything else that cannot be read is
  // notFound "The agent definition <file name> cannot be read.". Decoding faults pass through.
  static constexpr std::size_t maxFileBytes = 1 << 20;
  static AgentDefinition load(const std::filesystem::path& file);
  static AgentDefinition decode(std::string_view bytes);
  // The error every decoding fault becomes.
  static NimbarError invalid(std::string_view reason);

  // The launch section's argv, or the command alone without one.
  std::vector<std::string> launchArgv() const;
  AgentModelOptions modelOptions() const;

  bool operator==(const AgentDefinition&) const = default;
};

}  // namespace nimbar::daemon
