#include "kit/run/start_run_request.h"

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

bool RunPrompt::isValid(std::string_view text) noexcept {
  return !text.empty() && text.size() <= maxBytes && text.find('\0') == std::string_view::npos;
}

std::optional<RunPrompt> RunPrompt::make(std::string_view text) {
  if (!isValid(text)) return std::nullopt;
  return RunPrompt(std::string(text));
}

RunPrompt RunPrompt::parse(std::string_view text) {
  if (auto prompt = make(text)) return std::move(*prompt);
  throw NimbarError(NimbarError::Code::configInvalid, std::string(ruleMessage));
}

RunPrompt readJSON(std::type_identity<RunPrompt>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_string()) r.typeMismatch("String", j);
  return RunPrompt::parse(j.get_ref<const std::string&>());
}

codec::Json writeJSON(const RunPrompt& prompt, codec::Writer& w) { return codec::writeValue(prompt.text(), w); }

}  // namespace nimbar
