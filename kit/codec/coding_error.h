// Failures of the record codec. A decoding failure names its cause, the coding path from the root
// of the document to the failing value ("run/network/allow/2/port") and a description in the
// reader's words; callers quote both in their own messages.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar::codec {

// One step of a coding path: an object key, or a list position (then `key` holds its decimal).
struct PathItem {
  std::string key;
  std::optional<std::size_t> index;

  static PathItem member(std::string_view k) { return PathItem{std::string(k), std::nullopt}; }
  static PathItem position(std::size_t i) { return PathItem{std::to_string(i), i}; }
  bool operator==(const PathItem&) const = default;
};

using CodingPath = std::vector<PathItem>;

// "run/network/allow/2/port"; empty for the document's root.
std::string pathText(const CodingPath& path);

enum class DecodeFailure {
  typeMismatch,   // a JSON value of the wrong kind
  valueNotFound,  // null where a value is required
  keyNotFound,    // a required key is missing
  dataCorrupted,  // right kind, wrong value (an unknown enum text, 8.5 for an integer, bad Base64)
};

std::string_view decodeFailureName(DecodeFailure failure);

class DecodeError : public std::exception {
 public:
  DecodeError(DecodeFailure failure, CodingPath path, std::string description);

  DecodeFailure failure() const noexcept { return failure_; }
  const CodingPath& path() const noexcept { return path_; }
  std::string pathText() const { return codec::pathText(path_); }
  const std::string& description() const noexcept { return description_; }
  // "<path>: <description>", or the description alone at the root.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  DecodeFailure failure_;
  CodingPath path_;
  std::string description_;
  std::string what_;
};

// Writing fails only for values JSON cannot hold: a non-finite number or text that is not UTF-8.
class EncodeError : public std::exception {
 public:
  EncodeError(CodingPath path, std::string description);

  const CodingPath& path() const noexcept { return path_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  CodingPath path_;
  std::string description_;
  std::string what_;
};

}  // namespace nimbar::codec
