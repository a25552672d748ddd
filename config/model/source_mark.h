// Where a value or a mapping key stands in its source: the file (or a label such as "<built-in>"
// for values no file holds), a line and a column, both counted from 1. Its JSON form is in
// `source_mark_json.h`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nimbar::config {

// The file of a mark: an immutable text shared by every copy, since each node of a tree carries
// its file and trees are copied and folded often. Reads as a `const std::string&`.
class SourceFile {
 public:
  SourceFile() : text_(nothing()) {}
  SourceFile(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT: implicit
  SourceFile(const char* text) : SourceFile(std::string(text)) {}                                 // NOLINT
  SourceFile(std::string_view text) : SourceFile(std::string(text)) {}                            // NOLINT

  const std::string& str() const noexcept { return *text_; }
  operator const std::string&() const noexcept { return *text_; }  // NOLINT: reads as its text
  bool empty() const noexcept { return text_->empty(); }

  bool operator==(const SourceFile& other) const noexcept { return text_ == other.text_ || *text_ == *other.text_; }
  friend bool operator==(const SourceFile& a, std::string_view b) noexcept { return *a.text_ == b; }

 private:
  static const std::shared_ptr<const std::string>& nothing();
  std::shared_ptr<const std::string> text_;
};

struct SourceMark {
  SourceFile file;
  std::int64_t line = 0;
  std::int64_t column = 0;

  SourceMark() = default;
  SourceMark(SourceFile f, std::int64_t l, std::int64_t c) : file(std::move(f)), line(l), column(c) {}

  bool operator==(const SourceMark&) const = default;

  // "config.yaml:3:7".
  std::string description() const;
  std::size_t hash() const noexcept;
};

}  // namespace nimbar::config

template <>
struct std::hash<nimbar::config::SourceMark> {
  std::size_t operator()(const nimbar::config::SourceMark& m) const noexcept { return m.hash(); }
};
