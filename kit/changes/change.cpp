#include "kit/changes/change.h"

#include "kit/codec/base64.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {
constexpr std::string_view kBase64Prefix = "/base64:";
}

ChangeFlags readJSON(std::type_identity<ChangeFlags>, const codec::Json& j, codec::Reader& r) {
  ChangeFlags out;
  for (const auto flag : codec::readValue<std::vector<ChangeFlag>>(j, r)) out.insert(flag);
  return out;
}

codec::Json writeJSON(const ChangeFlags& flags, codec::Writer& w) {
  return codec::writeValue(std::vector<ChangeFlag>(flags.begin(), flags.end()), w);
}

std::string storedPath(std::string_view pathBytes) {
  if (unicode::isValidUTF8(pathBytes)) return std::string(pathBytes);
  return std::string(kBase64Prefix) + base64Encode(pathBytes);
}

std::optional<std::string> pathBytes(std::string_view stored) {
  if (!stored.starts_with(kBase64Prefix)) return std::string(stored);
  std::string out;
  if (!base64DecodeInto(stored.substr(kBase64Prefix.size()), out)) return std::nullopt;
  return out;
}

}  // namespace nimbar
