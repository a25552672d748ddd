// Unicode services over ICU: normalisation, canonical equivalence, extended grapheme clusters
// (UAX #29) and general categories. Texts are UTF-8 throughout.
//
// Bytes that are not valid UTF-8 never reach ICU. Each function states what it does with them:
// normalisation yields nothing, canonical equivalence falls back to byte equality, and grapheme
// segmentation makes every invalid byte a cluster of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::unicode {

// ---------------------------------------------------------------------------------------------
// Normalisation

// The NFC / NFD form of `text`, or nothing when `text` is not valid UTF-8.
std::optional<std::string> toNFC(std::string_view text);
std::optional<std::string> toNFD(std::string_view text);

// True when both texts are canonically equivalent (equal once normalised: a precomposed "é" equals
// "e" followed by U+0301). When either side is not valid UTF-8, true only for identical bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// A hash that agrees with `canonicallyEqual`: that of the NFD form (of the bytes when not UTF-8).
std::size_t canonicalHash(std::string_view text);

// Full Unicode case folding with no locale (ICU's default folding, so the Turkish dotless i gets
// no special treatment): "Straße" folds to "strasse". For comparing names where case does not
// count; text that is not valid UTF-8 comes back unchanged.
std::string foldCase(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Extended grapheme clusters (user-perceived characters)

// Calls `visit` with each cluster in order until it returns false. An invalid UTF-8 byte is a
// cluster of one byte, so the clusters always cover the whole text.
void forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit);

std::vector<std::string_view> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// The first `maxClusters` clusters of `text` (all of it when it has no more).
std::string_view graphemePrefix(std::string_view text, std::size_t maxClusters);

// The longest prefix of whole clusters whose bytes fit in `maxBytes`.
std::string_view graphemePrefixWithinBytes(std::string_view text, std::size_t maxBytes);

// ---------------------------------------------------------------------------------------------
// General categories

enum class GeneralCategory : std::uint8_t {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

// The category of a code point; a value above U+10FFFF is `unassigned`.
GeneralCategory generalCategory(char32_t codePoint) noexcept;

// Holds a C0 or C1 control, a line or paragraph separator, or a format character other than the
// zero-width joiner and non-joiner (so bidirectional overrides are caught). Bytes that are not
// UTF-8 count as control. Used to refuse outside text that will be shown or stored.
bool hasControl(std::string_view text) noexcept;

// Whether a code point has the Unicode White_Space property (space, tab, line feed, NBSP, ...).
bool isWhiteSpace(char32_t codePoint) noexcept;

// The two-letter code of a category ("Lu", "Zs", "Cf").
std::string_view categoryCode(GeneralCategory category) noexcept;

// The major class, the first letter of the code: 'L', 'M', 'N', 'P', 'S', 'Z' or 'C'.
char majorClass(GeneralCategory category) noexcept;

// True when any scalar of `text` satisfies `test`. Invalid UTF-8 bytes are not scalars and are
// not tested; callers that must refuse them check `isValidUTF8` first.
bool anyScalar(std::string_view text, const std::function<bool(char32_t)>& test);

}  // namespace nimbar::unicode
