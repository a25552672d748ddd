// Where a value or a mapping key stands in its source: the file (or a label such as "<built-in>"
// for values no file holds), a line and a column, both counted from 1. Its JSON form is in
// `source_mark_json.h`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace nimbar::config {

struct SourceMark {
  std::string file;
  std::int64_t line = 0;
  std::int64_t column = 0;

  SourceMark() = default;
  SourceMark(std::string f, std::int64_t l, std::int64_t c) : file(std::move(f)), line(l), column(c) {}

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
