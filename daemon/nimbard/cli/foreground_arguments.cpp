#include "daemon/nimbard/cli/foreground_arguments.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <span>

namespace nimbar::daemon {
namespace {

using Words = std::span<const std::string>;
using Values = std::map<std::string, std::string, std::less<>>;

std::string joined(std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < ForegroundArguments::bundledAgents.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(ForegroundArguments::bundledAgents[i]);
  }
  return out;
}

[[noreturn]] void refuse(std::string message) { throw ForegroundUsageError(std::move(message)); }

[[noreturn]] void unexpected(std::string_view word) { refuse("Unexpected argument \"" + std::string(word) + "\"."); }

bool isDebugOption(std::string_view name) {
  return std::find(ForegroundArguments::debugOptionNames.begin(), ForegroundArguments::debugOptionNames.end(), name) !=
         ForegroundArguments::debugOptionNames.end();
}

// The option words of one command into a map from name to value; the first offending word
// decides the message, so a missing value is found before a repetition.
Values options(Words words, std::initializer_list<std::string_view> own, bool allowsDebug) {
  Values values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!word.starts_with("--")) unexpected(word);
    const std::size_t equals = word.find('=');
    const std::string name(word.substr(0, equals));
    std::optional<std::string> value;
    if (equals != std::string_view::npos) value = std::string(word.substr(equals + 1));

    const bool accepted = std::find(own.begin(), own.end(), name) != own.end() || (allowsDebug && isDebugOption(name));
    if (accepted) {
      if (!value) {
        if (i + 1 >= words.size() || words[i + 1].starts_with("--")) refuse(name + " needs a value.");
        value = words[++i];
      }
      if (values.contains(name)) refuse(name + " is given twice.");
      values.emplace(name, std::move(*value));
    } else if (isDebugOption(name)) {
      refuse(name + " exists only in Debug builds of nimbard.");
    } else {
      refuse("Unknown option " + name + ".");
    }
  }
  return values;
}

std::optional<std::string> take(Values& values, std::string_view name) {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  std::string value = std::move(found->second);
  values.erase(found);
  return value;
}

ForegroundOptions debugOptions(Values& values) {
  return ForegroundOptions{take(values, "--root"), take(values, "--data-root"), take(values, "--guest-binary"),
                           take(values, "--app-contents")};
}

std::string agent(const std::optional<std::string>& id) {
  if (!id) return std::string(ForegroundArguments::firstVersionAgent);
  const auto& agents = ForegroundArguments::bundledAgents;
  if (std::find(agents.begin(), agents.end(), *id) != agents.end()) return *id;
  refuse("--agent " + *id + " is not available in this version of Nimbar; only " + joined(" and ") + " are.");
}

}  // namespace

const std::string& ForegroundArguments::usage() {
  static const std::string text = [] {
    const std::string agents = joined("|");
    return "usage: nimbard image build --project <path> [--agent " + agents + "]\n       nimbard base build [--agent " +
           agents + "]\n       nimbard serve\n       nimbard --version";
  }();
  return text;
}

ForegroundCommand ForegroundArguments::parse(const std::vector<std::string>& words, bool allowsDebugOptions) {
  if (words.empty()) refuse("nimbard needs a command.");
  const Words all(words);
  const std::string& first = words[0];
  if (first == "--version" || first == "version") {
    if (words.size() != 1) unexpected(words[1]);
    return VersionCommand{};
  }
  if (first == "--help" || first == "-h" || first == "help") return HelpCommand{};
  if (first == "serve") {
    Values values = options(all.subspan(1), {}, allowsDebugOptions);
    return ServeCommand{debugOptions(values)};
  }
  if (words.size() == 1) refuse("Unknown command \"" + first + "\".");
  const std::string& second = words[1];
  if (first == "image" && second == "build") {
    Values values = options(all.subspan(2), {"--project", "--agent"}, allowsDebugOptions);
    std::optional<std::string> project = take(values, "--project");
    if (!project || project->empty()) refuse("image build needs --project <path>.");
    std::string chosen = agent(take(values, "--agent"));
    return ImageBuildCommand{std::move(*project), std::move(chosen), debugOptions(values)};
  }
  if (first == "base" && second == "build") {
    Values values = options(all.subspan(2), {"--agent"}, allowsDebugOptions);
    std::string chosen = agent(take(values, "--agent"));
    return BaseBuildCommand{std::move(chosen), debugOptions(values)};
  }
  refuse("Unknown command \"" + first + " " + second + "\".");
}

}  // namespace nimbar::daemon
