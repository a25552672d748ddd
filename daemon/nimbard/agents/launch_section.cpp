#include <algorithm>

#include "daemon/nimbard/agents/definition_json.h"
#include "kit/run/start_run_request.h"

namespace nimbar::daemon {

using agentjson::count;
using agentjson::fail;
using agentjson::Json;
using agentjson::member;
using agentjson::inQuotes;
using agentjson::strings;

bool AgentModelValue::isValid(std::string_view text) noexcept {
  if (text.empty() || text.size() > maxLength || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '[' || c == ']';
  });
}

std::optional<std::vector<std::string>> AgentModelOptions::modelArguments(std::string_view model) const {
  if (!modelArgs || !AgentModelValue::isValid(model)) return std::nullopt;
  std::vector<std::string> out = *modelArgs;
  for (auto& e : out) {
    if (e == AgentDefinition::Launch::modelPlaceholder) e = std::string(model);
  }
  return out;
}

std::optional<std::vector<std::string>> AgentModelOptions::effortArguments(std::string_view level) const {
  if (!effortArgs || !AgentModelValue::isValid(level)) return std::nullopt;
  if (std::find(effortLevels.begin(), effortLevels.end(), level) == effortLevels.end()) return std::nullopt;
  std::vector<std::string> out = *effortArgs;
  for (auto& e : out) {
    if (e == AgentDefinition::Launch::effortPlaceholder) {
      e = std::string(level);
    } else if (auto key = AgentDefinition::Launch::effortKey(e)) {
      e = *key + "=" + std::string(level);
    }
  }
  return out;
}

std::string_view AgentDefinition::Launch::rawValue(SessionLayout layout) noexcept {
  return layout == SessionLayout::claudeProjects ? "claude-projects" : "codex-rollouts";
}

const std::vector<std::string>& AgentDefinition::Launch::knownKeys() {
  static const std::vector<std::string> keys{"argv",       "skipPermissionsArgs", "rootEnv",      "resumeArgs",
                                             "continueArgs", "modelArgs",         "models",       "effortArgs",
                                             "effortLevels", "modelList",         "sessionLayout", "promptArgs"};
  return keys;
}

std::optional<std::string> AgentDefinition::Launch::effortKey(std::string_view element) {
  const std::string suffix = "=" + std::string(effortPlaceholder);
  if (element.size() <= suffix.size() || !element.ends_with(suffix)) return std::nullopt;
  const std::string_view key = element.substr(0, element.size() - suffix.size());
  if (key.front() < 'a' || key.front() > 'z') return std::nullopt;
  const bool ok = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
  return ok ? std::optional<std::string>(key) : std::nullopt;
}

bool AgentDefinition::Launch::isPromptArgsForm(std::span<const std::string> args) {
  if (args.size() < 2) return false;
  std::size_t placeholders = 0;
  for (const auto& e : args) {
    if (e.empty()) return false;
    placeholders += count(e, promptPlaceholder);
  }
  return placeholders == 1 && args.back() == promptPlaceholder && args[args.size() - 2] == endOfOptions;
}

std::optional<std::vector<std::string>> AgentDefinition::Launch::promptArguments(std::string_view prompt) const {
  if (!promptArgs || !isPromptArgsForm(*promptArgs) || !RunPrompt::isValid(prompt)) return std::nullopt;
  std::vector<std::string> out(promptArgs->begin(), promptArgs->end() - 1);
  out.emplace_back(prompt);
  return out;
}

AgentModelOptions AgentDefinition::Launch::modelOptions() const {
  return AgentModelOptions{modelArgs, models, effortArgs, effortLevels, std::nullopt};
}

namespace agentjson {

namespace {

std::optional<std::vector<std::string>> placeholderArgs(const Json& launch, std::string_view key,
                                                        std::string_view placeholder, bool prefixed) {
  const Json* value = member(launch, key);
  if (value == nullptr) return std::nullopt;
  const std::string path = "launch." + std::string(key);
  auto list = strings(value, path);
  std::size_t occurrences = 0, whole = 0, keyed = 0;
  bool hasEmpty = false;
  for (const auto& e : list) {
    hasEmpty = hasEmpty || e.empty();
    occurrences += count(e, placeholder);
    if (e == placeholder) ++whole;
    if (prefixed && AgentDefinition::Launch::effortKey(e)) ++keyed;
  }
  if (hasEmpty || occurrences != 1 || whole + keyed != 1) {
    std::string reason = inQuotes(path) + " must hold \"" + std::string(placeholder) + "\" exactly once, as a whole element";
    if (prefixed) reason += " or as the value of one \"<key>=" + std::string(placeholder) + "\" element";
    fail(reason + ", and no empty string");
  }
  return list;
}

}  // namespace

std::optional<AgentDefinition::Launch> launch(const Json* value) {
  using Launch = AgentDefinition::Launch;
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) fail("\"launch\" is not an object");
  const Json& o = *value;
  refuseUnknown(o, Launch::knownKeys(), "launch.");
  Launch l;

  l.argv = strings(member(o, "argv"), "launch.argv");
  if (l.argv.empty() || std::any_of(l.argv.begin(), l.argv.end(), [](const auto& e) { return e.empty(); }) ||
      isBlank(l.argv.front())) {
    fail("\"launch.argv\" is missing, empty or holds an empty string");
  }
  if (const Json* env = member(o, "rootEnv")) {
    if (!env->is_object()) fail("\"launch.rootEnv\" is not an object");
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) fail("\"launch.rootEnv." + k + "\" is not a string");
      l.rootEnv.emplace(k, v.get<std::string>());
    }
  }
  if (const Json* skip = member(o, "skipPermissionsArgs")) l.skipPermissionsArgs = strings(skip, "launch.skipPermissionsArgs");
  if (const Json* resume = member(o, "resumeArgs")) {
    auto list = strings(resume, "launch.resumeArgs");
    std::size_t n = 0;
    for (const auto& e : list) n += count(e, Launch::sessionPlaceholder);
    if (n != 1) fail("\"launch.resumeArgs\" must hold \"{session}\" exactly once");
    l.resumeArgs = std::move(list);
  }
  if (const Json* cont = member(o, "continueArgs")) {
    auto list = strings(cont, "launch.continueArgs");
    if (list.empty() || std::any_of(list.begin(), list.end(), [](const auto& e) { return e.empty(); })) {
      fail("\"launch.continueArgs\" is empty or holds an empty string");
    }
    l.continueArgs = std::move(list);
  }
  l.modelArgs = placeholderArgs(o, "modelArgs", Launch::modelPlaceholder, false);
  if (const Json* models = member(o, "models")) {
    l.models = strings(models, "launch.models");
    for (const auto& m : l.models) {
      if (!AgentModelValue::isValid(m)) fail("\"launch.models\" holds \"" + m + "\", which is not a valid model name");
    }
    if (!l.models.empty() && !l.modelArgs) fail("\"launch.models\" needs \"launch.modelArgs\"");
  }
  l.effortArgs = placeholderArgs(o, "effortArgs", Launch::effortPlaceholder, true);
  if (const Json* levels = member(o, "effortLevels")) {
    l.effortLevels = strings(levels, "launch.effortLevels");
    for (const auto& m : l.effortLevels) {
      if (!AgentModelValue::isValid(m)) fail("\"launch.effortLevels\" holds \"" + m + "\", which is not a valid level");
    }
  }
  if (l.effortArgs.has_value() == l.effortLevels.empty()) {
    if (l.effortArgs || !l.effortLevels.empty()) {
      fail("\"launch.effortArgs\" and a non-empty \"launch.effortLevels\" go together");
    }
  }
  if (const Json* list = member(o, "modelList")) {
    if (!list->is_string() || list->get_ref<const std::string&>() != Launch::modelListClaudeCodeInitialize) {
      fail("\"launch.modelList\" must be \"claude-code-initialize\"");
    }
    if (!l.modelArgs) fail("\"launch.modelList\" needs \"launch.modelArgs\"");
    l.modelList = list->get<std::string>();
  }
  if (const Json* layout = member(o, "sessionLayout")) {
    bool found = false;
    for (auto c : {Launch::SessionLayout::claudeProjects, Launch::SessionLayout::codexRollouts}) {
      if (layout->is_string() && layout->get_ref<const std::string&>() == Launch::rawValue(c)) {
        l.sessionLayout = c;
        found = true;
      }
    }
    if (!found) fail("\"launch.sessionLayout\" must be one of \"claude-projects\", \"codex-rollouts\"");
  }
  if (const Json* prompt = member(o, "promptArgs")) {
    auto list = strings(prompt, "launch.promptArgs");
    if (!Launch::isPromptArgsForm(list)) {
      fail("\"launch.promptArgs\" must end with \"--\" and \"{prompt}\", hold \"{prompt}\" exactly once and no empty string");
    }
    l.promptArgs = std::move(list);
  }
  return l;
}

}  // namespace agentjson

}  // namespace nimbar::daemon
