#include "kit/run/terminal_filter.h"

#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t BEL = 0x07;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;

constexpr bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

// UTF-8 lead bytes of well-formed sequences: continuations to come and the range of the first.
struct Lead {
  int need;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr Lead leadOf(std::uint8_t b) {
  if (in(b, 0xC2, 0xDF)) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (in(b, 0xE1, 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (in(b, 0xF1, 0xF3)) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// Controls and the bidirectional and annotation formatting characters a title may not carry.
constexpr bool droppedFromTitle(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Decodes UTF-8, one U+FFFD per maximal ill-formed subpart, keeping at most `maxScalars` of the
// scalars that are not dropped.
std::string cleanTitle(std::string_view text, std::size_t maxScalars) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  const auto keep = [&](char32_t c) {
    if (droppedFromTitle(c)) return;
    unicode::appendUTF8(out, c);
    ++kept;
  };
  while (i < text.size() && kept < maxScalars) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      keep(b);
      ++i;
      continue;
    }
    const Lead lead = leadOf(b);
    if (lead.need == 0) {
      keep(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t c = b & (lead.need == 1 ? 0x1F : lead.need == 2 ? 0x0F : 0x07);
    std::size_t j = i + 1;
    std::uint8_t low = lead.low, high = lead.high;
    int got = 0;
    while (got < lead.need && j < text.size()) {
      const auto cb = static_cast<std::uint8_t>(text[j]);
      if (!in(cb, low, high)) break;
      c = (c << 6) | (cb & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++got;
      ++j;
    }
    keep(got == lead.need ? c : U'\uFFFD');
    i = j;
  }
  return out;
}

constexpr bool isLinkIdByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

bool linkParametersAllowed(std::string_view params) {
  if (params.empty()) return true;
  if (!params.starts_with("id=")) return false;
  const std::string_view id = params.substr(3);
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!isLinkIdByte(c)) return false;
  return true;
}

bool linkTargetAllowed(std::string_view target) {
  if (target.empty()) return true;
  for (char c : target)
    if (!in(static_cast<std::uint8_t>(c), 0x21, 0x7E)) return false;
  std::string head(target.substr(0, 8));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (head.starts_with("https://")) return target.size() > 8;
  if (head.starts_with("http://")) return target.size() > 7;
  return false;
}

}  // namespace

TerminalFilter::TerminalFilter() { buffer_.reserve(64); }

const std::string& TerminalFilter::filter(std::string_view input) {
  out_.clear();
  std::size_t i = 0;
  while (i < input.size()) {
    // Fast path: in text with nothing held, ASCII other than ESC is written as it is.
    if (mode_ == Mode::ground && need_ == 0 && buffer_.empty()) {
      std::size_t j = i;
      while (j < input.size() && static_cast<std::uint8_t>(input[j]) < 0x80 && input[j] != static_cast<char>(ESC)) ++j;
      out_.append(input.substr(i, j - i));
      if (j == input.size()) break;
      i = j;
    }
    step(static_cast<std::uint8_t>(input[i++]));
  }
  return out_;
}

std::string TerminalFilter::finish() {
  *this = TerminalFilter();
  return {};
}

std::size_t TerminalFilter::heldByteCount() const noexcept {
  switch (mode_) {
    case Mode::ground: return buffer_.size();
    case Mode::esc: return 1;
    case Mode::escIntermediate: return buffer_.size() + 1;
    case Mode::csi:
    case Mode::string: return buffer_.size() + 2;
    case Mode::stringEsc: return buffer_.size() + 3;
    case Mode::csiDiscard: return 0;
  }
  return 0;
}

void TerminalFilter::step(std::uint8_t b) {
  if (need_ > 0) {
    if (b >= low_ && b <= high_) {
      --need_;
      low_ = 0x80;
      high_ = 0xBF;
      handle(b, true, false);
      return;
    }
    need_ = 0;  // the character in progress is abandoned
  }
  const Lead lead = leadOf(b);
  if (lead.need > 0) {
    need_ = lead.need;
    low_ = lead.low;
    high_ = lead.high;
    handle(b, false, true);
    return;
  }
  handle(b, false, false);
}

void TerminalFilter::handle(std::uint8_t b, bool continuation, bool lead) {
  switch (mode_) {
    case Mode::ground: ground(b, continuation, lead); return;
    case Mode::esc: afterEscape(b, continuation, lead); return;
    case Mode::escIntermediate: escapeIntermediate(b, continuation, lead); return;
    case Mode::csi: csi(b, continuation, lead); return;
    case Mode::csiDiscard: csiDiscard(b, continuation, lead); return;
    case Mode::string: string(b, continuation, lead); return;
    case Mode::stringEsc: stringEscape(b, continuation, lead); return;
  }
}

void TerminalFilter::ground(std::uint8_t b, bool continuation, bool lead) {
  mode_ = Mode::ground;
  if (continuation) {
    buffer_.push_back(static_cast<char>(b));
    if (need_ == 0) {
      // U+0080 to U+009F in UTF-8 form are C1 controls: dropped like their 8-bit forms.
      const bool c1 = buffer_.size() == 2 && static_cast<std::uint8_t>(buffer_[0]) == 0xC2 &&
                      static_cast<std::uint8_t>(buffer_[1]) < 0xA0;
      if (!c1) out_ += buffer_;
      clear();
    }
    return;
  }
  clear();  // an unfinished character is dropped
  if (lead) {
    buffer_.push_back(static_cast<char>(b));
  } else if (b == ESC) {
    mode_ = Mode::esc;
  } else if (b == 0x9B) {
    mode_ = Mode::csi;
  } else if (b == 0x9D) {
    startString(true);
  } else if (b == 0x90 || b == 0x98 || b == 0x9E || b == 0x9F) {
    startString(false);
  } else if (b <= 0x7F) {
    out_.push_back(static_cast<char>(b));
  }
  // Any other byte 0x80-0xFF is dropped.
}

void TerminalFilter::afterEscape(std::uint8_t b, bool continuation, bool lead) {
  if (b == '[') {
    clear();
    mode_ = Mode::csi;
  } else if (b == ']') {
    startString(true);
  } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
    startString(false);
  } else if (b == '\\') {
    mode_ = Mode::ground;  // a lone string terminator
  } else if (in(b, 0x20, 0x2F)) {
    clear();
    buffer_.push_back(static_cast<char>(b));
    mode_ = Mode::escIntermediate;
  } else if (in(b, 0x30, 0x7E)) {
    out_.push_back(static_cast<char>(ESC));
    out_.push_back(static_cast<char>(b));
    mode_ = Mode::ground;
  } else if (b == CAN || b == SUB) {
    mode_ = Mode::ground;
  } else if (b == ESC) {
    // The earlier ESC is dropped; this one starts afresh.
  } else {
    ground(b, continuation, lead);
  }
}

void TerminalFilter::escapeIntermediate(std::uint8_t b, bool continuation, bool lead) {
  if (in(b, 0x20, 0x2F)) {
    collectSequence(b);
  } else if (in(b, 0x30, 0x7E)) {
    // "%" switches the coding system; ESC SP F / G switch the C1 transmission mode.
    const bool refused = buffer_.front() == '%' || (buffer_ == " " && (b == 'F' || b == 'G'));
    if (!refused) {
      out_.push_back(static_cast<char>(ESC));
      out_ += buffer_;
      out_.push_back(static_cast<char>(b));
    }
    clear();
    mode_ = Mode::ground;
  } else {
    interrupt(b, continuation, lead);
  }
}

void TerminalFilter::collectSequence(std::uint8_t b) {
  if (buffer_.size() < kMaxBuffer) {
    buffer_.push_back(static_cast<char>(b));
  } else {
    clear();
    mode_ = Mode::csiDiscard;  // too long: dropped whole
  }
}

// A byte a sequence cannot contain drops it with all it held: CAN and SUB are swallowed, ESC
// starts a new sequence, anything else is handled as text.
void TerminalFilter::interrupt(std::uint8_t b, bool continuation, bool lead) {
  clear();
  if (b == CAN || b == SUB) {
    mode_ = Mode::ground;
  } else if (b == ESC) {
    mode_ = Mode::esc;
  } else {
    ground(b, continuation, lead);
  }
}

bool TerminalFilter::isTitleReport() const {
  std::size_t i = 0;
  while (i < buffer_.size()) {
    const auto c = static_cast<std::uint8_t>(buffer_[i]);
    if (in(c, 0x20, 0x2F) || in(c, 0x3C, 0x3F)) {
      ++i;
      continue;
    }
    break;
  }
  if (i == buffer_.size() || !in(static_cast<std::uint8_t>(buffer_[i]), '0', '9')) return false;
  std::int64_t n = 0;
  for (; i < buffer_.size() && in(static_cast<std::uint8_t>(buffer_[i]), '0', '9'); ++i) {
    n = n * 10 + (buffer_[i] - '0');
    if (n > 100000) n = 100000;  // saturates; the exact value of a long number is never needed
  }
  return n == 20 || n == 21;
}

void TerminalFilter::csi(std::uint8_t b, bool continuation, bool lead) {
  if (in(b, 0x20, 0x3F)) {
    collectSequence(b);
  } else if (in(b, 0x40, 0x7E)) {
    if (!(b == 't' && isTitleReport())) {
      out_.push_back(static_cast<char>(ESC));
      out_.push_back('[');
      out_ += buffer_;
      out_.push_back(static_cast<char>(b));
    }
    clear();
    mode_ = Mode::ground;
  } else {
    interrupt(b, continuation, lead);
  }
}

void TerminalFilter::csiDiscard(std::uint8_t b, bool continuation, bool lead) {
  if (in(b, 0x20, 0x3F)) return;
  if (in(b, 0x40, 0x7E) || b == CAN || b == SUB) {
    mode_ = Mode::ground;
  } else if (b == ESC) {
    mode_ = Mode::esc;
  } else {
    ground(b, continuation, lead);
  }
}

void TerminalFilter::string(std::uint8_t b, bool continuation, bool lead) {
  if (continuation || lead) {
    collect(b);
  } else if (b == BEL) {
    if (stringIsOSC_) finishString(true);  // a BEL does not end DCS, SOS, PM or APC
  } else if (b == CAN || b == SUB) {
    endString();
  } else if (b == ESC) {
    mode_ = Mode::stringEsc;
  } else if (b == 0x9C) {
    finishString(false);
  } else if (in(b, 0x80, 0x9F)) {
    endString();
    ground(b, false, false);
  } else {
    collect(b);
  }
}

void TerminalFilter::stringEscape(std::uint8_t b, bool continuation, bool lead) {
  if (b == '\\') {
    finishString(false);
  } else {
    endString();
    mode_ = Mode::esc;
    afterEscape(b, continuation, lead);
  }
}

void TerminalFilter::startString(bool osc) {
  clear();
  stringIsOSC_ = osc;
  discarding_ = !osc;
  mode_ = Mode::string;
}

void TerminalFilter::collect(std::uint8_t b) {
  if (discarding_) return;
  if (buffer_.size() < kMaxBuffer) {
    buffer_.push_back(static_cast<char>(b));
  } else {
    clear();
    discarding_ = true;  // an over-long command is dropped when it ends
  }
}

void TerminalFilter::finishString(bool bel) {
  if (stringIsOSC_ && !discarding_) emitOSC(bel);
  endString();
}

void TerminalFilter::endString() {
  clear();
  discarding_ = false;
  mode_ = Mode::ground;
}

void TerminalFilter::emitOSC(bool bel) {
  const std::string_view body = buffer_;
  const std::size_t semi = body.find(';');
  if (semi == std::string_view::npos) return;
  const std::string_view code = body.substr(0, semi);
  const std::string_view rest = body.substr(semi + 1);
  std::string written;
  if (code == "0" || code == "1" || code == "2") {
    written = cleanTitle(rest, maxTitleScalars);
  } else if (code == "8") {
    const std::size_t split = rest.find(';');
    if (split == std::string_view::npos) return;
    if (!linkParametersAllowed(rest.substr(0, split)) || !linkTargetAllowed(rest.substr(split + 1))) return;
    written = rest;
  } else {
    return;
  }
  out_.push_back(static_cast<char>(ESC));
  out_.push_back(']');
  out_ += code;
  out_.push_back(';');
  out_ += written;
  if (bel) {
    out_.push_back(static_cast<char>(BEL));
  } else {
    out_.push_back(static_cast<char>(ESC));
    out_.push_back('\\');
  }
}

}  // namespace nimbar
