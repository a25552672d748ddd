#include <algorithm>

#include "daemon/nimbard/agents/definition_json.h"
#include "kit/unicode/unicode.h"

namespace nimbar::daemon {

using agentjson::fail;
using agentjson::Json;
using agentjson::member;
using agentjson::inQuotes;

const std::vector<AgentDefinition::HostKeychainItem>& AgentDefinition::allowedHostKeychainItems() {
  // On Linux this names the agent's own credentials file (~/.claude/.credentials.json), which
  // holds the same JSON; the name stays as definition files and the app's lists carry it.
  static const std::vector<HostKeychainItem> items{
      {"Claude Code-credentials", {"claudeAiOauth", "accessToken"}, {"claudeAiOauth", "expiresAt"}}};
  return items;
}

namespace agentjson {

namespace {

const std::vector<std::string> slotKeys{"slot", "hosts", "choices"};
const std::vector<std::string> choiceKeys{"id", "title", "env", "header", "format", "setup", "hint"};
const std::vector<std::string> setupKeys{"hostCommand", "tokenPrefix"};
const std::vector<std::string> linkKeys{"hostKeychain", "tokenPath", "expiresAtPath", "tokenPrefix"};

bool isLowerAlnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isSlotName(std::string_view s) noexcept {
  return !s.empty() && s.size() <= 64 && isLowerAlnum(s.front()) &&
         std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

bool isHostName(std::string_view s) noexcept {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isEnvName(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64 || !((s.front() >= 'A' && s.front() <= 'Z') || s.front() == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool isHeaderToken(std::string_view s) noexcept {
  if (s.empty() || s.size() > 256) return false;
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           punctuation.find(c) != std::string_view::npos;
  });
}

bool isPrintableASCII(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool isSecretFormat(std::string_view s) noexcept {
  constexpr std::string_view secret = "{secret}";
  if (!s.ends_with(secret)) return false;
  const std::string_view prefix = s.substr(0, s.size() - secret.size());
  return prefix.size() <= 32 && prefix.find(secret) == std::string_view::npos && isPrintableASCII(prefix);
}

bool isTokenPrefix(const Json* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.size() >= 4 && s.size() <= 32 && isPrintableASCII(s);
}

std::string signInText(const Json& o, std::string_view key, const std::string& path) {
  return text(o, key, path + "." + std::string(key));
}

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

AgentDefinition::SignInSetup signInLink(const Json& o, const std::string& path) {
  refuseUnknown(o, linkKeys, path + ".");
  const Json* service = member(o, "hostKeychain");
  const Json* token = member(o, "tokenPath");
  const Json* expires = member(o, "expiresAtPath");
  if (service == nullptr || token == nullptr || expires == nullptr || !service->is_string() || !token->is_string() ||
      !expires->is_string()) {
    fail(inQuotes(path) + " needs \"hostKeychain\", \"tokenPath\" and \"expiresAtPath\" as text");
  }
  AgentDefinition::HostKeychainItem item{service->get<std::string>(), splitDots(token->get<std::string>()),
                                         splitDots(expires->get<std::string>())};
  const auto& allowed = AgentDefinition::allowedHostKeychainItems();
  if (std::find(allowed.begin(), allowed.end(), item) == allowed.end()) {
    fail(inQuotes(path + ".hostKeychain") + " names a sign-in item or a field Nimbar does not read");
  }
  const Json* prefix = member(o, "tokenPrefix");
  if (!isTokenPrefix(prefix)) fail(inQuotes(path + ".tokenPrefix") + " must be 4 to 32 printable ASCII characters");
  return {AgentDefinition::SignInSetup::HostKeychain{std::move(item), prefix->get<std::string>()}};
}

AgentDefinition::SignInSetup signInSetup(const Json* v, const std::string& path) {
  if (v != nullptr && v->is_string()) {
    if (v->get_ref<const std::string&>() == "paste") return {AgentDefinition::SignInSetup::Paste{}};
    fail(inQuotes(path) + " must be \"paste\" or an object");
  }
  if (v == nullptr || !v->is_object()) fail(inQuotes(path) + " is missing or not \"paste\" or an object");
  if (v->contains("hostKeychain")) return signInLink(*v, path);
  refuseUnknown(*v, setupKeys, path + ".");
  const Json* command = member(*v, "hostCommand");
  if (command == nullptr || !command->is_array() || command->empty() || command->size() > 8) {
    fail(inQuotes(path + ".hostCommand") + " must hold 1 to 8 entries");
  }
  std::vector<std::string> argv;
  for (const auto& e : *command) {
    if (!e.is_string() || !isPrintable(e.get_ref<const std::string&>())) {
      fail(inQuotes(path + ".hostCommand") + " holds an empty entry or a control character");
    }
    argv.push_back(e.get<std::string>());
  }
  if (argv.front().find('/') != std::string::npos) fail(inQuotes(path + ".hostCommand") + " must start with a bare program name");
  const Json* prefix = member(*v, "tokenPrefix");
  if (!isTokenPrefix(prefix)) fail(inQuotes(path + ".tokenPrefix") + " must be 4 to 32 printable ASCII characters");
  return {AgentDefinition::SignInSetup::HostCommand{std::move(argv), prefix->get<std::string>()}};
}

AgentDefinition::SignInChoice signInChoice(const Json& v, const std::string& slot, const std::string& path) {
  if (!v.is_object()) fail(inQuotes(path) + " is not an object");
  refuseUnknown(v, choiceKeys, path + ".");
  AgentDefinition::SignInChoice c;
  c.id = signInText(v, "id", path);
  if (c.id.size() > 32 || !std::all_of(c.id.begin(), c.id.end(), [](char ch) { return isLowerAlnum(ch) || ch == '-'; }) ||
      !isSlotName(slot + "-" + c.id)) {
    fail(inQuotes(path + ".id") + " must be 1 to 32 lowercase letters, digits and hyphens, and \"" + slot + "-" + c.id +
         "\" must be a valid slot name");
  }
  c.title = signInText(v, "title", path);
  if (unicode::graphemeCount(c.title) > 64 || !isPrintable(c.title)) {
    fail(inQuotes(path + ".title") + " must be 1 to 64 printable characters");
  }
  c.env = signInText(v, "env", path);
  if (!isEnvName(c.env)) fail(inQuotes(path + ".env") + " is not an environment variable name");
  c.header = signInText(v, "header", path);
  if (!isHeaderToken(c.header)) fail(inQuotes(path + ".header") + " is not a header name");
  c.format = signInText(v, "format", path);
  if (!isSecretFormat(c.format)) {
    fail(inQuotes(path + ".format") + " must be a prefix of at most 32 printable ASCII characters and then {secret} once");
  }
  if (const Json* hint = member(v, "hint")) {
    if (!hint->is_string() || unicode::graphemeCount(hint->get_ref<const std::string&>()) > 200 ||
        !isPrintable(hint->get_ref<const std::string&>())) {
      fail(inQuotes(path + ".hint") + " must be 1 to 200 printable characters");
    }
    c.hint = hint->get<std::string>();
  }
  c.setup = signInSetup(member(v, "setup"), path + ".setup");
  return c;
}

AgentDefinition::SignInSlot signInSlot(const Json& v, const std::string& path) {
  if (!v.is_object()) fail(inQuotes(path) + " is not an object");
  refuseUnknown(v, slotKeys, path + ".");
  AgentDefinition::SignInSlot s;
  s.slot = signInText(v, "slot", path);
  if (!isSlotName(s.slot)) fail(inQuotes(path + ".slot") + " is not a valid slot name");
  const Json* hosts = member(v, "hosts");
  if (hosts == nullptr || !hosts->is_array() || hosts->empty()) {
    fail(inQuotes(path + ".hosts") + " must be a list with at least one host");
  }
  for (const auto& h : *hosts) {
    if (!h.is_string() || !isHostName(h.get_ref<const std::string&>())) {
      fail(inQuotes(path + ".hosts") + " holds a value that is not a host name");
    }
    s.hosts.push_back(h.get<std::string>());
  }
  const Json* choices = member(v, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty() ||
      choices->size() > AgentDefinition::maxSignInChoices) {
    fail(inQuotes(path + ".choices") + " must hold 1 to " + std::to_string(AgentDefinition::maxSignInChoices) + " entries");
  }
  for (std::size_t j = 0; j < choices->size(); ++j) {
    auto choice = signInChoice((*choices)[j], s.slot, path + ".choices[" + std::to_string(j) + "]");
    for (const auto& earlier : s.choices) {
      if (earlier.id == choice.id) fail(inQuotes(path + ".choices") + " uses the id \"" + choice.id + "\" twice");
    }
    s.choices.push_back(std::move(choice));
  }
  return s;
}

}  // namespace

std::vector<AgentDefinition::SignInSlot> signInBlock(const Json* value) {
  if (value == nullptr) return {};
  if (!value->is_array()) fail("\"credentials\" is not an array");
  std::vector<AgentDefinition::SignInSlot> slots;
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto slot = signInSlot((*value)[i], "credentials[" + std::to_string(i) + "]");
    for (const auto& earlier : slots) {
      if (earlier.slot == slot.slot) fail("\"credentials\" names the slot \"" + slot.slot + "\" twice");
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

}  // namespace agentjson

}  // namespace nimbar::daemon
