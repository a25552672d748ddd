// The strict JSON reader of gateway wire frames: a forward cursor over a frame's bytes that the
// decoders drive (open an object, take the next key, read each value with a typed reader). No
// tree, no copy of the frame. JSON of RFC 8259 with further rules: null is refused wherever a
// value is read, a key may not repeat in an object read key by key, nesting stops at 10 levels,
// integers have no fraction or exponent, and only white space may follow the value.
//
// The first fault sticks: every later call does nothing and answers an empty value, so a decoder
// reads on until its loop ends and then returns `error()`. Bytes are taken as unsigned throughout.
// The frame must have been found to be UTF-8 before (the record decoder does so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/activity/request_class.h"
#include "kit/codec/bytes.h"
#include "kit/gatewaywire/gateway_wire_error.h"

namespace nimbar {

// An event attribute: a text or a whole number from 0 to 2^63 - 1. A text never equals a number.
using GatewayAttr = std::variant<std::string, std::int64_t>;
using GatewayAttrs = std::map<std::string, GatewayAttr>;

// The keys an object read key by key has held so far.
using SeenKeys = std::vector<std::string>;

class StrictJSON {
 public:
  explicit StrictJSON(std::span<const std::uint8_t> bytes) noexcept
      : bytes_(bytes.data()), index_(0), end_(bytes.size()) {}
  // Reads only [begin, end) of the bytes, starting `depth` levels deep.
  StrictJSON(std::span<const std::uint8_t> bytes, std::pair<std::size_t, std::size_t> range, int depth) noexcept
      : bytes_(bytes.data()), index_(range.first), end_(range.second), depth_(depth) {}

  bool failed() const noexcept { return error_.has_value(); }
  const GatewayWireError& error() const { return *error_; }
  // Records a refusal of the caller's unless one is held already.
  void fail(GatewayWireError error);

  bool openObject(std::string_view path);
  // The next key, with the cursor on its value, or nothing at the end of the object (or a fault).
  std::optional<std::string> nextKey(std::string_view path, bool& first, SeenKeys& seen);
  bool openArray(std::string_view path);
  // True when another element follows; false at the end of the array (or a fault).
  bool nextElement(bool& first);
  // Validates and passes over one value but null; the byte range it covered.
  std::optional<std::pair<std::size_t, std::size_t>> skipValue(std::string_view path);
  // Only white space may remain.
  bool end();

  std::int64_t int64(std::string_view path);
  std::uint64_t uint64(std::string_view path);
  std::string string(std::string_view path);
  bool boolean(std::string_view path);
  // Canonical standard base64 of at most `maxDecoded` bytes.
  Bytes base64(std::string_view path, std::size_t maxDecoded);
  GatewayAttrs attrs(std::string_view path);
  std::vector<MCPServerUse> mcpServers(std::string_view path);

 private:
  enum class Start : std::uint8_t { object, array, string, integer, boolean };

  void invalidJSON();
  void refuse(std::string_view path, std::string_view reason);
  void skipSpace() noexcept;
  // The byte at the cursor after white space, or -1 at the end.
  int peek() noexcept;
  bool literal(std::string_view text) noexcept;
  bool expectStart(std::string_view path, std::string_view expected, Start start);
  bool enter();
  void skipAny();
  // Reads a string at the opening quote; into `out` when given, else only validates it.
  bool rawString(std::string* out);
  bool hex4(std::uint32_t& value);
  // The number's text and whether it has a fraction or exponent.
  bool rawNumber(std::string_view& text, bool& fraction);
  bool integerText(std::string_view path, std::string_view& text);

  const std::uint8_t* bytes_;
  std::size_t index_;
  std::size_t end_;
  int depth_ = 0;
  std::optional<GatewayWireError> error_;
};

}  // namespace nimbar
