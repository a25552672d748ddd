#include "kit/foundation/error_json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct NimbarErrorReader {
  static NimbarError make(NimbarError::Code code, std::string message, std::vector<Diagnostic> diagnostics) {
    return NimbarError(code, std::move(message), std::move(diagnostics));
  }
};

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
  return NimbarErrorReader::make(code, std::move(message), std::move(diagnostics));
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
