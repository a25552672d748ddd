// The strict JSON reader of guest messages. The guest is not trusted: the reader accepts a strict
// subset of JSON, bounds the work one document can cause (values, nesting, digits) and names every
// refusal with its byte offset. No general-purpose JSON library sits underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/guest/wire_value.h"

namespace nimbar {

class WireJSONParser {
 public:
  WireJSONParser(std::string_view bytes, std::string_view context) noexcept
      : bytes_(bytes), context_(context) {}

  // One value at depth 1, then only whitespace. Throws the first refusal; no partial result.
  WireValue parseDocument();

  std::int64_t index() const noexcept { return static_cast<std::int64_t>(index_); }
  std::int64_t valueCount() const noexcept { return valueCount_; }

 private:
  WireValue parseValue(std::int64_t depth);
  WireValue parseObject(std::int64_t depth);
  WireValue parseArray(std::int64_t depth);
  std::string parseString();
  void parseEscape(std::string& buffer);
  std::uint32_t parseHex4();
  void parseLiteral(std::string_view literal);
  std::int64_t parseInteger();
  void skipWhitespace() noexcept;
  [[noreturn]] void fail(std::string_view reason) const;
  [[noreturn]] void outOfRange(std::size_t start) const;

  bool atEnd() const noexcept { return index_ >= bytes_.size(); }
  unsigned char peek() const noexcept { return static_cast<unsigned char>(bytes_[index_]); }

  std::string_view bytes_;
  std::string_view context_;
  std::size_t index_ = 0;
  std::int64_t valueCount_ = 0;
};

}  // namespace nimbar
