#include "kit/foundation/nimbar_error.h"

#include <algorithm>
#include <ostream>

#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

// Error texts may quote outside names (file paths are any bytes); writing an error must not fail,
// so a byte that is not part of valid UTF-8 is shown as U+FFFD.
std::string displayableText(std::string_view text) {
  std::string out;
  while (const auto bad = unicode::firstInvalidUTF8(text)) {
    out.append(text.substr(0, *bad));
    out += "\xEF\xBF\xBD";
    text.remove_prefix(*bad + 1);
  }
  out.append(text);
  return out;
}

Diagnostic displayable(Diagnostic d) {
  d.filePath = displayableText(d.filePath);
  d.keyPath = displayableText(d.keyPath);
  d.problem = displayableText(d.problem);
  if (d.hint) d.hint = displayableText(*d.hint);
  return d;
}

}  // namespace

NimbarError NimbarError::configInvalid(std::vector<Diagnostic> diagnostics, std::optional<std::string> message) {
  std::string text = message ? std::move(*message) : defaultConfigMessage(diagnostics);
  return NimbarError(Code::configInvalid, std::move(text), std::move(diagnostics));
}

std::string NimbarError::defaultConfigMessage(const std::vector<Diagnostic>& diagnostics) {
  const auto errors = static_cast<std::size_t>(std::count_if(
      diagnostics.begin(), diagnostics.end(), [](const Diagnostic& d) { return d.severity == Diagnostic::Severity::error; }));
  const std::size_t warnings = diagnostics.size() - errors;
  if (errors == 0 && warnings == 0) return "The configuration is not valid.";

  std::string out = "The configuration is not valid: ";
  if (errors > 0) out += errors == 1 ? "1 error" : std::to_string(errors) + " errors";
  if (warnings > 0) {
    if (errors > 0) out += ", ";
    out += warnings == 1 ? "1 warning" : std::to_string(warnings) + " warnings";
  }
  out += '.';
  return out;
}

std::string NimbarError::description() const {
  if (diagnostics_.empty()) return message_;
  const std::string home = currentHomeFolder();
  std::string out = message_;
  for (const auto& d : diagnostics_) {
    out += '\n';
    out += d.render(home);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const NimbarError& error) { return out << error.description(); }

std::size_t NimbarError::hash() const {
  std::size_t h = codec::hashOf(code_);
  h = codec::hashMix(h, std::hash<std::string>{}(message_));
  return codec::hashMix(h, codec::hashOf(diagnostics_));
}

NimbarError readJSON(std::type_identity<NimbarError>, const codec::Json& json, codec::Reader& reader) {
  if (!json.is_object()) reader.typeMismatch("Dictionary<String, Any>", json);

  const auto required = [&](std::string_view key) -> const codec::Json& {
    const auto it = json.find(key);
    if (it == json.end()) reader.keyNotFound(key);
    if (it->is_null()) {
      codec::Reader::Step step(reader, codec::PathItem::member(key));
      reader.valueNotFound("String");
    }
    return *it;
  };

  NimbarError::Code code;
  {
    const auto& value = required("code");
    codec::Reader::Step step(reader, codec::PathItem::member("code"));
    code = codec::readValue<NimbarError::Code>(value, reader);
  }
  std::string message;
  {
    const auto& value = required("message");
    codec::Reader::Step step(reader, codec::PathItem::member("message"));
    message = codec::readValue<std::string>(value, reader);
  }
  std::vector<Diagnostic> diagnostics;
  if (const auto it = json.find("diagnostics"); it != json.end() && !it->is_null()) {
    codec::Reader::Step step(reader, codec::PathItem::member("diagnostics"));
    diagnostics = codec::readValue<std::vector<Diagnostic>>(*it, reader);
    if (code != NimbarError::Code::configInvalid && !diagnostics.empty())
      reader.dataCorrupted("only configInvalid carries diagnostics, not " + std::string(enumText(code)));
  }
  return NimbarError(code, std::move(message), std::move(diagnostics));
}

codec::Json writeJSON(const NimbarError& error, codec::Writer& writer) {
  codec::Json out = codec::Json::object();
  out["code"] = std::string(enumText(error.code()));
  out["message"] = displayableText(error.message());
  if (error.code() == NimbarError::Code::configInvalid) {
    std::vector<Diagnostic> diagnostics;
    diagnostics.reserve(error.diagnostics().size());
    for (const auto& d : error.diagnostics()) diagnostics.push_back(displayable(d));
    codec::Writer::Step step(writer, codec::PathItem::member("diagnostics"));
    out["diagnostics"] = codec::writeValue(diagnostics, writer);
  }
  return out;
}

}  // namespace nimbar
