#include "kit/run/run_summary.h"

#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

std::vector<std::string> boundedNotes(std::vector<std::string> notes) {
  if (notes.size() > RunSummary::maxNotes) {
    std::string last = std::move(notes.back());
    notes.resize(RunSummary::maxNotes - 1);
    notes.push_back(std::move(last));
  }
  for (auto& note : notes)
    if (note.size() > RunSummary::maxNoteBytes)
      note = std::string(unicode::graphemePrefixWithinBytes(note, RunSummary::maxNoteBytes));
  return notes;
}

RunNotes readJSON(std::type_identity<RunNotes>, const codec::Json& j, codec::Reader& r) {
  return RunNotes(codec::readValue<std::vector<std::string>>(j, r));
}

codec::Json writeJSON(const RunNotes& notes, codec::Writer& w) { return codec::writeValue(notes.list(), w); }

namespace {

template <class E>
void dropUnreadable(codec::Json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string() || !enumFrom<E>(it->get_ref<const std::string&>())) j.erase(it);
}

}  // namespace

RunSummary readJSON(std::type_identity<RunSummary>, const codec::Json& j, codec::Reader& r) {
  if (!j.is_object()) return codec::readRecord<RunSummary>(j, r);  // reports the type mismatch
  codec::Json lenient = j;
  dropUnreadable<NetworkMode>(lenient, "networkMode");
  dropUnreadable<AgentPermissionMode>(lenient, "startPermissionMode");
  dropUnreadable<AgentLiveMode>(lenient, "permissionMode");
  dropUnreadable<AgentLiveMode>(lenient, "permissionModeAsked");
  return codec::readRecord<RunSummary>(lenient, r);
}

codec::Json writeJSON(const RunSummary& summary, codec::Writer& w) { return codec::writeRecord(summary, w); }

namespace {

bool isDroppedFromTitle(char32_t c) {
  using G = unicode::GeneralCategory;
  const G g = unicode::generalCategory(c);
  return g == G::control || g == G::format || g == G::lineSeparator || g == G::paragraphSeparator;
}

bool isBlank(char32_t c) {
  using G = unicode::GeneralCategory;
  const G g = unicode::generalCategory(c);
  return g == G::spaceSeparator || g == G::lineSeparator || g == G::paragraphSeparator || c == U'\n' ||
         c == U'\r' || c == U'\t' || c == 0x0B || c == 0x0C || c == 0x85;
}

std::string_view trimBlank(std::string_view text) {
  // Leading blanks.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!isBlank(unicode::nextScalar(text, next))) break;
    start = next;
  }
  // Trailing blanks: step back to each scalar's first byte.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t pos = begin;
    if (!isBlank(unicode::nextScalar(text, pos))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::optional<std::string> SetRunLabelRequest::cleanTitle(std::string_view title) {
  std::string kept;
  kept.reserve(title.size());
  std::size_t pos = 0;
  while (pos < title.size()) {
    // Bytes that are not UTF-8 cannot be shown as they are; each becomes U+FFFD.
    const auto bad = unicode::firstInvalidUTF8(title.substr(pos, std::min<std::size_t>(4, title.size() - pos)));
    if (bad && *bad == 0) {
      unicode::appendUTF8(kept, U'\uFFFD');
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = unicode::nextScalar(title, pos);
    if (!isDroppedFromTitle(c)) kept.append(title.substr(start, pos - start));
  }
  const std::string_view cut = trimBlank(unicode::graphemePrefix(trimBlank(kept), maxTitleCharacters));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

}  // namespace nimbar
