// The "context" section of an agent definition and its context files, with the argument rules the
// run side applies again before it passes a template's result to the agent.
#include <algorithm>
#include <cmath>
#include <set>

#include "daemon/nimbard/agents/definition_json.h"
#include "kit/unicode/unicode.h"

namespace nimbar::daemon {

using agentjson::count;
using agentjson::fail;
using agentjson::inQuotes;
using agentjson::Json;
using agentjson::member;

namespace {

bool isLower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isLetter(char c) noexcept { return isLower(c) || (c >= 'A' && c <= 'Z'); }

// Split at every "/", empty parts kept.
std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find('/', from);
    out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

bool isDotPart(std::string_view part) noexcept { return part == "." || part == ".."; }

std::string replaced(std::string_view entry, std::string_view placeholder, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = entry.find(placeholder); at != std::string_view::npos; at = entry.find(placeholder, from)) {
    out.append(entry.substr(from, at - from)).append(with);
    from = at + placeholder.size();
  }
  return out.append(entry.substr(from));
}

}  // namespace

// ---- context files ----

std::string_view AgentContextFile::rawValue(Base base) noexcept { return base == Base::home ? "home" : "workspace"; }

std::optional<AgentContextFile::Base> AgentContextFile::baseFromRaw(std::string_view raw) noexcept {
  if (raw == "home") return Base::home;
  if (raw == "workspace") return Base::workspace;
  return std::nullopt;
}

bool AgentContextFile::isValidId(std::string_view text) noexcept {
  return !text.empty() && text.size() <= maxIdBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

bool AgentContextFile::isCleanRelative(std::string_view text) noexcept {
  if (text.empty() || text.size() > maxPathBytes || text.find('\0') != std::string_view::npos) return false;
  for (std::string_view part : parts(text)) {
    if (part.empty() || isDotPart(part)) return false;
  }
  return true;
}

// ---- argument rules ----

const std::vector<std::string>& AgentDefinition::Context::knownKeys() {
  static const std::vector<std::string> keys{"usage",        "windows", "sizeArgs", "sizeRange", "compactCommand",
                                             "clearCommand", "mcpArgs", "hookSets", "managedSettings", "files"};
  return keys;
}

const std::vector<std::string>& AgentDefinition::Context::windowKeys() {
  static const std::vector<std::string> keys{"model", "tokens", "autoCompact"};
  return keys;
}

const std::vector<std::string>& AgentDefinition::Context::fileKeys() {
  static const std::vector<std::string> keys{"id", "title", "base", "path", "folder"};
  return keys;
}

bool AgentDefinition::Context::isOptionName(std::string_view text) noexcept {
  if (text.size() < 3 || text.size() > maxArgumentBytes || text[0] != '-' || text[1] != '-' || !isLower(text[2])) {
    return false;
  }
  return std::all_of(text.begin() + 3, text.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

bool AgentDefinition::Context::isSafeArgument(std::string_view text) noexcept {
  if (text.empty() || text.size() > maxArgumentBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return isLetter(c) || isDigit(c) || std::string_view("-_.=/:,+@").find(c) != std::string_view::npos;
  });
}

bool AgentDefinition::Context::isPromptCommand(std::string_view text) noexcept {
  if (text.size() < 2 || text.size() > 32 || text[0] != '/') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_'; });
}

bool AgentDefinition::Context::areOptionArguments(std::span<const std::string> args,
                                                  std::string_view placeholder) noexcept {
  if (args.empty() || args.size() > maxEntries) return false;
  for (const auto& e : args) {
    if (e.size() > maxArgumentBytes) return false;
  }
  const auto holding = std::count_if(args.begin(), args.end(),
                                     [&](const std::string& e) { return e.find(placeholder) != std::string::npos; });
  if (holding != 1) return false;
  for (const auto& e : args) {
    if (e.find(placeholder) != std::string::npos) {
      if (e == placeholder) continue;
      const std::size_t keyLength = e.size() - placeholder.size();
      if (e.size() <= placeholder.size() + 1 || !std::string_view(e).ends_with(placeholder) || e[keyLength - 1] != '=' ||
          !isOptionName(std::string_view(e).substr(0, keyLength - 1))) {
        return false;
      }
    } else if (!isOptionName(e)) {
      return false;
    }
  }
  return true;
}

// ---- arguments and windows ----

std::optional<std::vector<std::string>> AgentDefinition::Context::sizeArguments(std::int64_t size) const {
  if (!sizeArgs || !sizeRange || !sizeRange->contains(size)) return std::nullopt;
  if (!areOptionArguments(*sizeArgs, sizePlaceholder)) return std::nullopt;
  const std::string digits = std::to_string(size);
  std::vector<std::string> out;
  out.reserve(sizeArgs->size());
  for (const auto& e : *sizeArgs) out.push_back(replaced(e, sizePlaceholder, digits));
  return out;
}

std::optional<std::vector<std::string>> AgentDefinition::Context::mcpArguments(std::string_view file) const {
  if (!mcpArgs || !file.starts_with('/') || !isSafeArgument(file)) return std::nullopt;
  for (std::string_view part : parts(file)) {
    if (isDotPart(part)) return std::nullopt;
  }
  if (!areOptionArguments(*mcpArgs, filePlaceholder)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(mcpArgs->size());
  for (const auto& e : *mcpArgs) out.push_back(replaced(e, filePlaceholder, file));
  return out;
}

std::vector<std::string> AgentDefinition::Context::switches(const std::optional<std::vector<std::string>>& args) {
  std::vector<std::string> out;
  if (!args) return out;
  for (const auto& e : *args) {
    if (!e.starts_with('-')) continue;
    out.push_back(e.substr(0, e.find('=')));
  }
  return out;
}

bool AgentDefinition::Context::holdsSwitch(std::span<const std::string> arguments,
                                           std::span<const std::string> switches) noexcept {
  for (const auto& a : arguments) {
    for (const auto& s : switches) {
      if (a == s || (a.size() > s.size() && a.starts_with(s) && a[s.size()] == '=')) return true;
    }
  }
  return false;
}

bool AgentDefinition::Context::glob(std::string_view pattern, std::string_view text) noexcept {
  // Backtracks only to the last "*", so the cost is at most the product of the lengths.
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] != '*' && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      resume = t;
      ++p;
    } else if (star) {
      p = *star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AgentDefinition::Context::Window::matches(std::string_view modelName) const noexcept {
  return glob(model, modelName);
}

std::optional<AgentDefinition::Context::Window> AgentDefinition::Context::window(
    std::optional<std::string_view> model) const {
  if (!model || !AgentModelValue::isValid(*model)) return std::nullopt;
  const Window* choice = nullptr;
  std::size_t choiceWeight = 0;
  for (const auto& w : windows) {
    if (!w.matches(*model)) continue;
    const std::size_t weight = w.model.size() - count(w.model, "*");
    if (choice == nullptr || weight > choiceWeight) {
      choice = &w;
      choiceWeight = weight;
    }
  }
  return choice ? std::optional<Window>(*choice) : std::nullopt;
}

// ---- decoding ----

namespace agentjson {

std::optional<std::int64_t> integer(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  // 2^63 is exactly representable; every double below it and at least -2^63 fits.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

namespace {

std::vector<AgentDefinition::Context::Window> contextWindows(const Json* value) {
  using Context = AgentDefinition::Context;
  std::vector<Context::Window> out;
  if (value == nullptr) return out;
  if (!value->is_array() || value->size() > Context::maxEntries) {
    fail("\"context.windows\" is not an array of at most 16");
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& element = (*value)[i];
    const std::string place = "context.windows[" + std::to_string(i) + "]";
    if (!element.is_object()) fail(inQuotes(place) + " is not an object");
    refuseUnknown(element, Context::windowKeys(), place + ".");
    Context::Window window;
    const Json* model = member(element, "model");
    bool modelOk = model != nullptr && model->is_string();
    if (modelOk) {
      window.model = model->get<std::string>();
      std::string asName = window.model;
      std::replace(asName.begin(), asName.end(), '*', 'x');
      modelOk = AgentModelValue::isValid(asName);
    }
    if (!modelOk) fail(inQuotes(place + ".model") + " is not a valid model pattern");
    const Json* tokens = member(element, "tokens");
    const auto t = tokens ? integer(*tokens) : std::nullopt;
    if (!t || *t < 1 || *t > Context::maxTokens) fail(inQuotes(place + ".tokens") + " is not a whole number of tokens");
    window.tokens = *t;
    if (const Json* autoCompact = member(element, "autoCompact")) {
      const auto a = integer(*autoCompact);
      if (!a || *a < 1 || *a > window.tokens) {
        fail(inQuotes(place + ".autoCompact") + " is not a number of tokens in the window");
      }
      window.autoCompact = *a;
    }
    out.push_back(std::move(window));
  }
  return out;
}

std::optional<std::string> promptCommand(const Json* value, std::string_view key) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_string() || !AgentDefinition::Context::isPromptCommand(value->get_ref<const std::string&>())) {
    fail(inQuotes("context." + std::string(key)) + " must be / and a plain command name");
  }
  return value->get<std::string>();
}

bool isManagedSettingsPath(std::string_view path, std::string_view agent) {
  if (!path.starts_with('/') || path.size() > 256 || !path.ends_with(".json")) return false;
  const auto pieces = parts(path.substr(1));
  if (pieces.size() <= 2 || pieces[0] != "etc" || pieces[1] != agent) return false;
  return std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
    return !piece.empty() && !isDotPart(piece) && AgentDefinition::Context::isSafeArgument(piece);
  });
}

}  // namespace

std::vector<AgentContextFile> contextFiles(const Json* value) {
  std::vector<AgentContextFile> out;
  if (value == nullptr) return out;
  if (!value->is_array() || value->size() > AgentDefinition::Context::maxEntries) {
    fail("\"context.files\" must be a list of at most 16");
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& element = (*value)[i];
    const std::string place = "context.files[" + std::to_string(i) + "]";
    if (!element.is_object()) fail(inQuotes(place) + " is not an object");
    refuseUnknown(element, AgentDefinition::Context::fileKeys(), place + ".");
    AgentContextFile file;
    const Json* id = member(element, "id");
    if (id == nullptr || !id->is_string() || !AgentContextFile::isValidId(id->get_ref<const std::string&>())) {
      fail(inQuotes(place + ".id") + " is not 1 to 32 of a-z, 0-9 and -");
    }
    file.id = id->get<std::string>();
    if (!seen.insert(file.id).second) fail(inQuotes(place + ".id") + " repeats the id " + inQuotes(file.id));
    const Json* title = member(element, "title");
    const bool titleOk = title != nullptr && title->is_string() && [&] {
      const std::size_t n = unicode::graphemeCount(title->get_ref<const std::string&>());
      return n >= 1 && n <= AgentContextFile::maxTitleCharacters;
    }();
    if (!titleOk) fail(inQuotes(place + ".title") + " is not 1 to 64 characters");
    file.title = title->get<std::string>();
    const Json* base = member(element, "base");
    const auto b = base != nullptr && base->is_string() ? AgentContextFile::baseFromRaw(base->get_ref<const std::string&>())
                                                        : std::nullopt;
    if (!b) fail(inQuotes(place + ".base") + " is not home or workspace");
    file.base = *b;
    const Json* path = member(element, "path");
    if (path == nullptr || !path->is_string() || !AgentContextFile::isCleanRelative(path->get_ref<const std::string&>())) {
      fail(inQuotes(place + ".path") + " is not a clean relative path");
    }
    file.path = path->get<std::string>();
    if (const Json* folder = member(element, "folder")) {
      if (!folder->is_boolean()) fail(inQuotes(place + ".folder") + " is not true or false");
      file.folder = folder->get<bool>();
    }
    out.push_back(std::move(file));
  }
  return out;
}

std::optional<AgentDefinition::Context> contextBlock(const Json* value, std::string_view agent) {
  using Context = AgentDefinition::Context;
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) fail("\"context\" is not an object");
  refuseUnknown(*value, Context::knownKeys(), "context.");
  Context c;
  if (const Json* usage = member(*value, "usage")) {
    if (!usage->is_string() || !AgentModelValue::isValid(usage->get_ref<const std::string&>())) {
      fail("\"context.usage\" is not a valid name");
    }
    c.usage = usage->get<std::string>();
  }
  c.windows = contextWindows(member(*value, "windows"));
  const Json* sizeArgs = member(*value, "sizeArgs");
  if (sizeArgs != nullptr) {
    auto args = strings(sizeArgs, "context.sizeArgs");
    if (!Context::areOptionArguments(args, Context::sizePlaceholder)) {
      fail("\"context.sizeArgs\" must hold \"{size}\" exactly once, as a whole entry or as --name={size}, and "
           "otherwise only option names such as --name");
    }
    c.sizeArgs = std::move(args);
  }
  const Json* sizeRange = member(*value, "sizeRange");
  if (sizeRange != nullptr) {
    std::optional<std::int64_t> low;
    std::optional<std::int64_t> high;
    if (sizeRange->is_array() && sizeRange->size() == 2) {
      low = integer((*sizeRange)[0]);
      high = integer((*sizeRange)[1]);
    }
    if (!low || !high || *low < 1 || *high < *low || *high > Context::maxTokens) {
      fail("\"context.sizeRange\" must be two whole numbers, low then high");
    }
    c.sizeRange = ContextSizeRange{*low, *high};
  }
  if ((sizeArgs == nullptr) != (sizeRange == nullptr)) {
    fail("\"context.sizeArgs\" and \"context.sizeRange\" go together");
  }
  c.compactCommand = promptCommand(member(*value, "compactCommand"), "compactCommand");
  c.clearCommand = promptCommand(member(*value, "clearCommand"), "clearCommand");
  if (const Json* mcpArgs = member(*value, "mcpArgs")) {
    auto args = strings(mcpArgs, "context.mcpArgs");
    if (!Context::areOptionArguments(args, Context::filePlaceholder)) {
      fail("\"context.mcpArgs\" must hold \"{file}\" exactly once, as a whole entry or as --name={file}, and "
           "otherwise only option names such as --name");
    }
    c.mcpArgs = std::move(args);
  }
  if (const Json* hookSets = member(*value, "hookSets")) {
    c.hookSets = strings(hookSets, "context.hookSets");
    if (c.hookSets.size() > Context::maxEntries ||
        !std::all_of(c.hookSets.begin(), c.hookSets.end(),
                     [](const std::string& n) { return AgentModelValue::isValid(n); })) {
      fail("\"context.hookSets\" holds a name that is not valid");
    }
  }
  if (const Json* managed = member(*value, "managedSettings")) {
    const std::string path = managed->is_string() ? managed->get<std::string>() : std::string();
    if (!isManagedSettingsPath(path, agent)) {
      fail("\"context.managedSettings\" is not a .json file under /etc/" + std::string(agent) + "/ of the guest");
    }
    c.managedSettings = path;
  }
  c.files = contextFiles(member(*value, "files"));
  return c;
}

}  // namespace agentjson

}  // namespace nimbar::daemon
