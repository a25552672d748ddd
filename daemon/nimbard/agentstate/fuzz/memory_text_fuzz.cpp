// MemoryText over arbitrary bytes: after clean no C0 control but tab and line feed and no bidi
// control remains, and prefix stays within its budget on a grapheme boundary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/nimbard/agentstate/memory_text.h"
#include "kit/unicode/unicode.h"
#include "kit/unicode/utf8.h"

using namespace nimbar;
using namespace nimbar::agentstate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t budget = static_cast<std::int64_t>(data[0]) - 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string clean = MemoryText::clean(input);
  if (!unicode::isValidUTF8(clean)) std::abort();
  std::size_t pos = 0;
  while (pos < clean.size()) {
    const char32_t c = unicode::nextScalar(clean, pos);
    if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      std::abort();
  }
  const auto prefix = MemoryText::prefix(clean, budget);
  if (!clean.starts_with(prefix.text)) std::abort();
  if (prefix.cut != (static_cast<std::int64_t>(clean.size()) > budget)) std::abort();
  if (prefix.cut && static_cast<std::int64_t>(prefix.text.size()) > std::max<std::int64_t>(budget, 0)) std::abort();
  if (prefix.cut && !prefix.text.empty() &&
      unicode::graphemeCount(prefix.text) + unicode::graphemeCount(clean.substr(prefix.text.size())) !=
          unicode::graphemeCount(clean))
    std::abort();
  (void)MemoryText::looksLikeToken(input);
  return 0;
}
