// The text rules shared by memory notebooks, memory proposals and the memory service: what of a
// text may be stored or shown, how it is cut to a byte budget, whether it looks like it holds a
// secret, and the hash by which a notebook file's text is recognised again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbar::agentstate {

struct MemoryText {
  // Removes terminal escape sequences, C0 controls but tab and line feed, DEL, C1 controls and
  // the bidi embedding, override and isolate controls. Invalid UTF-8 becomes U+FFFD first.
  static std::string clean(std::string_view text);

  struct Prefix {
    std::string text;
    bool cut = false;
    bool operator==(const Prefix&) const = default;
  };
  // The longest run of whole characters (grapheme clusters) from the start within `maxBytes`.
  static Prefix prefix(std::string_view text, std::int64_t maxBytes);

  // A known token prefix with 8 more characters, a PEM begin line, or a 32-long run of ASCII
  // letters, digits, "_" and "-" holding both a letter and a digit.
  static bool looksLikeToken(std::string_view text);

  // SHA-256 of the UTF-8 bytes as they stand, 64 lowercase hex digits.
  static std::string hash(std::string_view text);
};

}  // namespace nimbar::agentstate
