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

// One file or folder of the agent's context inside the VM, relative to the agent user's home or to
// the run's workspace.
struct AgentContextFile {
  enum class Base : std::uint8_t { home, workspace };
  static std::string_view rawValue(Base base) noexcept;
  static std::optional<Base> baseFromRaw(std::string_view raw) noexcept;

  static constexpr std::size_t maxPathBytes = 512;
  static constexpr std::size_t maxTitleCharacters = 64;
  static constexpr std::size_t maxIdBytes = 32;

  std::string id;
  std::string title;
  Base base = Base::home;
  std::string path;
  bool folder = false;

  // 1 to 32 bytes of a-z, 0-9 and "-".
  static bool isValidId(std::string_view text) noexcept;
  // 1 to 512 bytes, no NUL, and every "/"-separated part non-empty and neither "." nor "..".
  static bool isCleanRelative(std::string_view text) noexcept;
  bool operator==(const AgentContextFile&) const = default;
};

struct AgentDefinition {
  // How the agent's conversation context can be steered from outside: context windows per model,
  // the size and MCP argument templates, the compact and clear commands, hook sets, the managed
  // settings file and the context files.
  struct Context {
    struct Window {
      std::string model;  // "*" stands for any run of characters
      std::int64_t tokens = 0;
      std::optional<std::int64_t> autoCompact;
      bool matches(std::string_view modelName) const noexcept;
      bool operator==(const Window&) const = default;
    };

    static constexpr std::string_view sizePlaceholder = "{size}";
    static constexpr std::string_view filePlaceholder = "{file}";
    static constexpr std::size_t maxArgumentBytes = 64;
    static constexpr std::size_t maxEntries = 16;
    static constexpr std::int64_t maxTokens = 100'000'000;
    static const std::vector<std::string>& knownKeys();
    static const std::vector<std::string>& windowKeys();
    static const std::vector<std::string>& fileKeys();

    std::optional<std::string> usage;
    std::vector<Window> windows;
    std::optional<std::vector<std::string>> sizeArgs;
    std::optional<ContextSizeRange> sizeRange;
    std::optional<std::string> compactCommand;
    std::optional<std::string> clearCommand;
    std::optional<std::vector<std::string>> mcpArgs;
    std::vector<std::string> hookSets;
    std::optional<std::string> managedSettings;
    std::vector<AgentContextFile> files;

    // "--" then a-z, then a-z, 0-9 and "-"; 3 to 64 bytes.
    static bool isOptionName(std::string_view text) noexcept;
    // 1 to 64 bytes of ASCII letters, digits and - _ . = / : , + @.
    static bool isSafeArgument(std::string_view text) noexcept;
    // "/" and 1 to 31 ASCII letters, digits, "-" and "_".
    static bool isPromptCommand(std::string_view text) noexcept;
    // 1 to 16 entries of at most 64 bytes; one holds the placeholder, alone or as
    // "<option name>=<placeholder>"; every other entry is an option name.
    static bool areOptionArguments(std::span<const std::string> args, std::string_view placeholder) noexcept;

    // The size arguments for a size within sizeRange, or nothing.
    std::optional<std::vector<std::string>> sizeArguments(std::int64_t size) const;
    // The MCP arguments for an absolute, safe guest path without "." or ".." parts, or nothing.
    std::optional<std::vector<std::string>> mcpArguments(std::string_view file) const;
    std::vector<std::string> sizeSwitches() const { return switches(sizeArgs); }
    std::vector<std::string> mcpSwitches() const { return switches(mcpArgs); }
    // Whether some argument is one of the switches, or a switch followed directly by "=".
    static bool holdsSwitch(std::span<const std::string> arguments, std::span<const std::string> switches) noexcept;
    // The window whose pattern matches the model with the most characters other than "*"; the
    // earlier of equals.
    std::optional<Window> window(std::optional<std::string_view> model) const;

    // "*" matches any run of characters; everything else matches itself.
    static bool glob(std::string_view pattern, std::string_view text) noexcept;

    bool operator==(const Context&) const = default;

   private:
    static std::vector<std::string> switches(const std::optional<std::vector<std::string>>& args);
  };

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
  std::optional<Context> context;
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
