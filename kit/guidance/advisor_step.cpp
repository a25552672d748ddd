#include "kit/guidance/advisor_step.h"

#include <algorithm>

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar {
namespace {

bool isASCIIAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The text of a present member, or nothing; `ok` turns false when the member is there but no text.
std::optional<std::string> optionalText(const RecordJSON& attrs, std::string_view key, bool& ok) {
  const auto* value = attrs.member(key);
  if (value == nullptr) return std::nullopt;
  if (value->asString() == nullptr) {
    ok = false;
    return std::nullopt;
  }
  return *value->asString();
}

template <class E>
std::optional<E> requiredEnum(const RecordJSON& attrs, std::string_view key) {
  const auto* value = attrs.member(key);
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return enumFrom<E>(*value->asString());
}

std::optional<std::int64_t> requiredInt(const RecordJSON& attrs, std::string_view key) {
  const auto* value = attrs.member(key);
  if (value == nullptr || value->asInt() == nullptr) return std::nullopt;
  return *value->asInt();
}

// White space and line breaks as a model's answer may carry them around the id.
bool isWhiteOrNewline(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  return unicode::generalCategory(c) == unicode::GeneralCategory::spaceSeparator;
}

}  // namespace

std::string AdvisorStep::summary() const {
  return "Advice " + std::string(enumText(suggestionId)) + " " + std::string(enumText(result));
}

std::optional<std::string> AdvisorStep::violation() const {
  if (nimbar::domain(suggestionId) != domain) return "the suggestion is of another domain";
  if (inputBytes < 0 || durationMs < 0) return "a number is out of range";
  if (domain == AdviceDomain::model) {
    if (!model || !isValidModelName(*model) || !reason) return "a model step names no valid model or no reason";
  } else if (model || reason) {
    return "only a model step names a model";
  }
  if (provider == AdviceProvider::localModel) {
    if (!modelVersion || !isValidModelVersion(*modelVersion)) return "the model version is not in the allowed form";
  } else if (modelVersion) {
    return "rules have no model version";
  }
  return std::nullopt;
}

bool AdvisorStep::isValidModelName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isASCIIAlnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']';
  });
}

bool AdvisorStep::isValidModelVersion(std::string_view version) {
  if (version.empty() || version.size() > maxModelVersionBytes) return false;
  return std::all_of(version.begin(), version.end(),
                     [](char c) { return isASCIIAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::optional<Event> AdvisorStep::event(const RunID& runId, std::int64_t at) const {
  if (violation()) return std::nullopt;
  RecordJSON::Object attrs{
      {std::string(Key::domain), RecordJSON(enumText(domain))},
      {std::string(Key::provider), RecordJSON(enumText(provider))},
      {std::string(Key::suggestionId), RecordJSON(enumText(suggestionId))},
      {std::string(Key::result), RecordJSON(enumText(result))},
      {std::string(Key::inputBytes), RecordJSON(inputBytes)},
      {std::string(Key::durationMs), RecordJSON(durationMs)},
  };
  if (modelVersion) attrs.emplace(std::string(Key::modelVersion), RecordJSON(*modelVersion));
  if (model) attrs.emplace(std::string(Key::model), RecordJSON(*model));
  if (reason) attrs.emplace(std::string(Key::reason), RecordJSON(enumText(*reason)));

  Event e;
  e.runId = runId;
  e.id = 0;
  e.ts = at;
  e.kind = EventKind::advisor;
  e.source = source;
  e.trust = Trust::host;
  e.summary = summary();
  e.status = EventStatus::ok;
  e.attrs = RecordJSON(std::move(attrs));
  return e;
}

std::optional<AdvisorStep> AdvisorStep::fromEvent(const Event& event) {
  if (event.kind != EventKind::advisor || event.source != source || event.trust != Trust::host) return std::nullopt;
  if (event.blobs || event.toolUseId || event.parentId || event.status != EventStatus::ok) return std::nullopt;
  if (!event.attrs || event.attrs->asObject() == nullptr) return std::nullopt;
  const RecordJSON& attrs = *event.attrs;
  for (const auto& [key, value] : *attrs.asObject())
    if (std::find(Key::all.begin(), Key::all.end(), key) == Key::all.end()) return std::nullopt;

  AdvisorStep step;
  const auto domainValue = requiredEnum<AdviceDomain>(attrs, Key::domain);
  if (!domainValue) return std::nullopt;
  const auto providerValue = requiredEnum<AdviceProvider>(attrs, Key::provider);
  if (!providerValue) return std::nullopt;
  const auto inputBytesValue = requiredInt(attrs, Key::inputBytes);
  if (!inputBytesValue) return std::nullopt;
  const auto durationValue = requiredInt(attrs, Key::durationMs);
  if (!durationValue) return std::nullopt;
  const auto idValue = requiredEnum<SuggestionID>(attrs, Key::suggestionId);
  if (!idValue) return std::nullopt;
  const auto resultValue = requiredEnum<AdviceResult>(attrs, Key::result);
  if (!resultValue) return std::nullopt;

  bool ok = true;
  step.modelVersion = optionalText(attrs, Key::modelVersion, ok);
  step.model = optionalText(attrs, Key::model, ok);
  const auto reasonText = optionalText(attrs, Key::reason, ok);
  if (!ok) return std::nullopt;
  if (reasonText) {
    step.reason = enumFrom<ModelPickReason>(*reasonText);
    if (!step.reason) return std::nullopt;
  }

  step.domain = *domainValue;
  step.provider = *providerValue;
  step.inputBytes = *inputBytesValue;
  step.durationMs = *durationValue;
  step.suggestionId = *idValue;
  step.result = *resultValue;
  if (step.violation() || event.summary != step.summary()) return std::nullopt;
  return step;
}

namespace AdviceRanking {

std::optional<std::string> prompt(const std::vector<ContextSuggestion>& suggestions) {
  std::string text(instruction);
  for (const auto& s : suggestions) {
    if (isDaemonAct(s.id)) return std::nullopt;
    text += "\n- ";
    text += enumText(s.id);
    for (std::size_t i = 0; i < s.signals.size(); ++i) {
      text += i == 0 ? ": " : ", ";
      text += enumText(s.signals[i].name);
      text += '=';
      text += std::to_string(s.signals[i].value);
    }
    // Stop early on long lists; the text is refused whole, never cut.
    if (text.size() > maxPromptBytes) return std::nullopt;
  }
  return text;
}

std::optional<SuggestionID> pick(std::string_view answer, const std::vector<SuggestionID>& among) {
  // Bytes that are not UTF-8 are no white space, so such an answer can never name an id.
  auto scalars = unicode::decodeUTF8(answer);
  if (!scalars) return std::nullopt;
  std::u32string_view trimmed(*scalars);
  while (!trimmed.empty() && isWhiteOrNewline(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isWhiteOrNewline(trimmed.back())) trimmed.remove_suffix(1);
  const auto id = enumFrom<SuggestionID>(unicode::encodeUTF8(trimmed));
  if (!id || isDaemonAct(*id)) return std::nullopt;
  if (std::find(among.begin(), among.end(), *id) == among.end()) return std::nullopt;
  return id;
}

std::vector<SuggestionID> order(const std::vector<SuggestionID>& ids, std::optional<SuggestionID> first) {
  if (!first || std::find(ids.begin(), ids.end(), *first) == ids.end()) return ids;
  std::vector<SuggestionID> out{*first};
  for (const auto id : ids)
    if (id != *first) out.push_back(id);
  return out;
}

}  // namespace AdviceRanking

}  // namespace nimbar
