// The JSON form of a SourceMark, {"column", "file", "line"}: all three required with their own
// JSON kinds (a line given as text fails the read); other keys are passed over.
#pragma once

#include <type_traits>

#include "config/model/source_mark.h"
#include "kit/codec/record.h"

namespace nimbar::config {

inline SourceFile readJSON(std::type_identity<SourceFile>, const codec::Json& j, codec::Reader& r) {
  return SourceFile(codec::readValue<std::string>(j, r));
}
inline codec::Json writeJSON(const SourceFile& file, codec::Writer& w) { return codec::writeValue(file.str(), w); }

constexpr auto recordOf(std::type_identity<SourceMark>) {
  return codec::record<SourceMark>(codec::kPlainRules, codec::field("column", &SourceMark::column),
                                   codec::field("file", &SourceMark::file), codec::field("line", &SourceMark::line));
}

}  // namespace nimbar::config
