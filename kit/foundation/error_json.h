// The JSON forms of NimbarError and Diagnostic, apart from the types so that code which only
// throws or catches errors does not compile the JSON library.
#pragma once

#include <type_traits>

#include "kit/codec/record.h"
#include "kit/foundation/diagnostic.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar {

// Every key but "hint" and "relatedLine" is required when read, "severity" and "keyPathRole"
// included; unknown keys are ignored.
constexpr auto recordOf(std::type_identity<Diagnostic>) {
  using D = Diagnostic;
  return codec::record<D>(codec::kPlainRules,
                          codec::field("filePath", &D::filePath),
                          codec::field("line", &D::line),
                          codec::field("column", &D::column),
                          codec::field("keyPath", &D::keyPath),
                          codec::field("problem", &D::problem),
                          codec::field("hint", &D::hint),
                          codec::field("relatedLine", &D::relatedLine),
                          codec::field("severity", &D::severity),
                          codec::field("keyPathRole", &D::keyPathRole));
}

// JSON form: {"code", "message"} and, under configInvalid only, "diagnostics" (always, even when
// empty). Reading refuses diagnostics under any other code.
NimbarError readJSON(std::type_identity<NimbarError>, const codec::Json& json, codec::Reader& reader);
codec::Json writeJSON(const NimbarError& error, codec::Writer& writer);

}  // namespace nimbar
