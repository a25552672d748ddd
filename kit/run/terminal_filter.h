// Cleans the output of a guest terminal before another terminal shows it. Text, C0 controls and
// ordinary escape and control sequences pass; 8-bit C1 controls, malformed UTF-8, the control
// strings DCS, SOS, PM and APC, operating system commands other than titles and safe hyperlinks,
// window-title reports and coding-system switches are dropped or rewritten. The parse state lives
// across calls, so the output does not depend on how the stream is cut into chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbar {

class TerminalFilter {
 public:
  static constexpr std::size_t maxHeld = 4096;
  static constexpr std::size_t maxTitleScalars = 256;

  enum class Mode : std::uint8_t { ground, esc, escIntermediate, csi, csiDiscard, string, stringEsc };

  TerminalFilter();

  // The bytes to write for `input`; valid until the next call. Unfinished items stay held.
  const std::string& filter(std::string_view input);
  // Ends the stream: whatever is held is dropped, never written, and the filter starts afresh.
  std::string finish();

  // Input bytes held back, counting introducers in their 7-bit forms.
  std::size_t heldByteCount() const noexcept;

  Mode mode() const noexcept { return mode_; }

 private:
  // The buffer keeps room for a 7-bit introducer such as ESC [ within `maxHeld`.
  static constexpr std::size_t kMaxBuffer = maxHeld - 2;

  void step(std::uint8_t b);
  void handle(std::uint8_t b, bool continuation, bool lead);
  void ground(std::uint8_t b, bool continuation, bool lead);
  void afterEscape(std::uint8_t b, bool continuation, bool lead);
  void escapeIntermediate(std::uint8_t b, bool continuation, bool lead);
  void csi(std::uint8_t b, bool continuation, bool lead);
  void csiDiscard(std::uint8_t b, bool continuation, bool lead);
  void string(std::uint8_t b, bool continuation, bool lead);
  void stringEscape(std::uint8_t b, bool continuation, bool lead);

  void clear() { buffer_.clear(); }
  void collectSequence(std::uint8_t b);
  void interrupt(std::uint8_t b, bool continuation, bool lead);
  void startString(bool osc);
  void collect(std::uint8_t b);
  void finishString(bool bel);
  void endString();
  void emitOSC(bool bel);
  bool isTitleReport() const;

  Mode mode_ = Mode::ground;
  std::string buffer_;
  std::int64_t need_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
  bool stringIsOSC_ = false;
  bool discarding_ = false;
  std::string out_;
};

}  // namespace nimbar
