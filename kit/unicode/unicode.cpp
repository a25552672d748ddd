#include "kit/unicode/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>

#include "kit/unicode/utf8.h"

namespace nimbar::unicode {
namespace {

std::optional<std::string> normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  if (!isValidUTF8(text)) return std::nullopt;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("text too long to normalise");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normaliser unavailable: ") + u_errorName(status));
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU normalisation failed: ") + u_errorName(status));
  return out;
}

}  // namespace

std::string foldCase(std::string_view text) {
  if (!isValidUTF8(text)) return std::string(text);
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("text too long to fold");
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// Creating a break iterator loads rule data; each thread keeps one and resets its text per call.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iter = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
      throw std::runtime_error(std::string("ICU grapheme segmentation unavailable: ") + u_errorName(status));
    return it;
  }();
  return *iter;
}

// Segments one run of valid UTF-8. Returns false when `visit` asked to stop.
bool segmentValid(std::string_view run, const std::function<bool(std::string_view)>& visit) {
  if (run.empty()) return true;
  if (run.size() > static_cast<std::size_t>(std::numeric_limits<int64_t>::max()))
    throw std::length_error("text too long to segment");
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, run.data(), static_cast<int64_t>(run.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU text setup failed: ") + u_errorName(status));
  icu::BreakIterator& it = characterBreaks();
  it.setText(&ut, status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    throw std::runtime_error(std::string("ICU text setup failed: ") + u_errorName(status));
  }
  // On UTF-8 text the iterator's positions are byte offsets.
  int32_t start = it.first();
  bool going = true;
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE && going; start = end, end = it.next())
    going = visit(run.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  // Leave the iterator without a reference to the caller's bytes.
  UText empty = UTEXT_INITIALIZER;
  UErrorCode ignored = U_ZERO_ERROR;
  utext_openUTF8(&empty, "", 0, &ignored);
  it.setText(&empty, ignored);
  utext_close(&empty);
  utext_close(&ut);
  return going;
}

}  // namespace

std::optional<std::string> toNFC(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }
std::optional<std::string> toNFD(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }

namespace {
bool isASCII(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isASCII(a) && isASCII(b)) return false;  // ASCII is its own normal form
  const auto na = toNFD(a);
  if (!na) return false;
  const auto nb = toNFD(b);
  return nb && *na == *nb;
}

std::size_t canonicalHash(std::string_view text) {
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  const auto nfd = toNFD(text);
  return std::hash<std::string_view>{}(nfd ? std::string_view(*nfd) : text);
}

void forEachGrapheme(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  while (!text.empty()) {
    const std::size_t bad = firstInvalidUTF8(text).value_or(text.size());
    if (!segmentValid(text.substr(0, bad), visit)) return;
    if (bad == text.size()) return;
    if (!visit(text.substr(bad, 1))) return;
    text.remove_prefix(bad + 1);
  }
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> out;
  forEachGrapheme(text, [&](std::string_view c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t n = 0;
  forEachGrapheme(text, [&](std::string_view) {
    ++n;
    return true;
  });
  return n;
}

std::string_view graphemePrefix(std::string_view text, std::size_t maxClusters) {
  std::size_t bytes = 0;
  std::size_t n = 0;
  if (maxClusters == 0) return text.substr(0, 0);
  forEachGrapheme(text, [&](std::string_view c) {
    bytes += c.size();
    return ++n < maxClusters;
  });
  return text.substr(0, bytes);
}

std::string_view graphemePrefixWithinBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t bytes = 0;
  forEachGrapheme(text, [&](std::string_view c) {
    if (c.size() > maxBytes - bytes) return false;
    bytes += c.size();
    return true;
  });
  return text.substr(0, bytes);
}

namespace {

struct CategoryInfo {
  UCharCategory icu;
  GeneralCategory category;
  std::string_view code;
};

// ICU's category numbers, in the order of `GeneralCategory`.
constexpr std::array<CategoryInfo, 30> kCategories{{
    {U_UPPERCASE_LETTER, GeneralCategory::uppercaseLetter, "Lu"},
    {U_LOWERCASE_LETTER, GeneralCategory::lowercaseLetter, "Ll"},
    {U_TITLECASE_LETTER, GeneralCategory::titlecaseLetter, "Lt"},
    {U_MODIFIER_LETTER, GeneralCategory::modifierLetter, "Lm"},
    {U_OTHER_LETTER, GeneralCategory::otherLetter, "Lo"},
    {U_NON_SPACING_MARK, GeneralCategory::nonspacingMark, "Mn"},
    {U_COMBINING_SPACING_MARK, GeneralCategory::spacingMark, "Mc"},
    {U_ENCLOSING_MARK, GeneralCategory::enclosingMark, "Me"},
    {U_DECIMAL_DIGIT_NUMBER, GeneralCategory::decimalNumber, "Nd"},
    {U_LETTER_NUMBER, GeneralCategory::letterNumber, "Nl"},
    {U_OTHER_NUMBER, GeneralCategory::otherNumber, "No"},
    {U_CONNECTOR_PUNCTUATION, GeneralCategory::connectorPunctuation, "Pc"},
    {U_DASH_PUNCTUATION, GeneralCategory::dashPunctuation, "Pd"},
    {U_START_PUNCTUATION, GeneralCategory::openPunctuation, "Ps"},
    {U_END_PUNCTUATION, GeneralCategory::closePunctuation, "Pe"},
    {U_INITIAL_PUNCTUATION, GeneralCategory::initialPunctuation, "Pi"},
    {U_FINAL_PUNCTUATION, GeneralCategory::finalPunctuation, "Pf"},
    {U_OTHER_PUNCTUATION, GeneralCategory::otherPunctuation, "Po"},
    {U_MATH_SYMBOL, GeneralCategory::mathSymbol, "Sm"},
    {U_CURRENCY_SYMBOL, GeneralCategory::currencySymbol, "Sc"},
    {U_MODIFIER_SYMBOL, GeneralCategory::modifierSymbol, "Sk"},
    {U_OTHER_SYMBOL, GeneralCategory::otherSymbol, "So"},
    {U_SPACE_SEPARATOR, GeneralCategory::spaceSeparator, "Zs"},
    {U_LINE_SEPARATOR, GeneralCategory::lineSeparator, "Zl"},
    {U_PARAGRAPH_SEPARATOR, GeneralCategory::paragraphSeparator, "Zp"},
    {U_CONTROL_CHAR, GeneralCategory::control, "Cc"},
    {U_FORMAT_CHAR, GeneralCategory::format, "Cf"},
    {U_SURROGATE, GeneralCategory::surrogate, "Cs"},
    {U_PRIVATE_USE_CHAR, GeneralCategory::privateUse, "Co"},
    {U_UNASSIGNED, GeneralCategory::unassigned, "Cn"},
}};

constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < kCategories.size(); ++i)
    if (static_cast<std::size_t>(kCategories[i].category) != i) return false;
  return true;
}
static_assert(inEnumOrder(), "kCategories must follow the order of GeneralCategory");

}  // namespace

GeneralCategory generalCategory(char32_t codePoint) noexcept {
  if (codePoint > 0x10FFFF) return GeneralCategory::unassigned;
  const auto icuCategory = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(codePoint)));
  for (const auto& c : kCategories)
    if (c.icu == icuCategory) return c.category;
  return GeneralCategory::unassigned;
}

std::string_view categoryCode(GeneralCategory category) noexcept {
  const auto i = static_cast<std::size_t>(category);
  return i < kCategories.size() ? kCategories[i].code : std::string_view("Cn");
}

char majorClass(GeneralCategory category) noexcept { return categoryCode(category)[0]; }

bool anyScalar(std::string_view text, const std::function<bool(char32_t)>& test) {
  while (!text.empty()) {
    const std::size_t bad = firstInvalidUTF8(text).value_or(text.size());
    const std::string_view run = text.substr(0, bad);
    for (std::size_t pos = 0; pos < run.size();)
      if (test(nextScalar(run, pos))) return true;
    if (bad == text.size()) return false;
    text.remove_prefix(bad + 1);
  }
  return false;
}

bool hasControl(std::string_view text) noexcept {
  if (!isValidUTF8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = nextScalar(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    if (c != 0x200C && c != 0x200D && generalCategory(c) == GeneralCategory::format) return true;
  }
  return false;
}

bool isWhiteSpace(char32_t codePoint) noexcept {
  return codePoint <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0;
}

}  // namespace nimbar::unicode
