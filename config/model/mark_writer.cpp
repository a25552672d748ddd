#include "config/model/mark_writer.h"

#include <cstdint>
#include <utility>

#include "kit/unicode/utf8.h"

namespace nimbar::config {

namespace {

std::int64_t characters(std::string_view text) {
  const auto scalars = unicode::decodeUTF8(text);
  return static_cast<std::int64_t>(scalars ? scalars->size() : text.size());
}

class MarkWriter {
 public:
  explicit MarkWriter(const SourceFile& file) : file_(file) {}

  ConfigNode mapping(const ConfigNode::Mapping& entries, std::int64_t depth) {
    ConfigNode::Mapping out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
      ++line_;
      const std::int64_t keyColumn = 2 * depth + 1;
      SourceMark keyMark(file_, line_, keyColumn);
      auto value = node(e.value, depth, keyColumn + characters(e.key) + 2);
      out.emplace_back(e.key, std::move(keyMark), std::move(value));
    }
    SourceMark mark = out.empty() ? SourceMark(file_, line_, 2 * depth + 1) : out.front().keyMark;
    return ConfigNode::mapping(std::move(out), std::move(mark));
  }

  ConfigNode node(const ConfigNode& value, std::int64_t depth, std::int64_t column) {
    if (const auto* m = value.entries(); m && !m->empty()) return mapping(*m, depth + 1);
    if (const auto* s = value.sequence(); s && !s->empty()) {
      ConfigNode::Sequence items;
      items.reserve(s->size());
      for (const auto& item : *s) {
        ++line_;
        items.push_back(node(item, depth + 1, 2 * (depth + 1) + 1 + 2));
      }
      SourceMark mark = items.front().mark();
      return ConfigNode::sequence(std::move(items), std::move(mark));
    }
    return ConfigNode(value.value(), SourceMark(file_, line_, column));
  }

 private:
  const SourceFile& file_;
  std::int64_t line_ = 0;
};

}  // namespace

ConfigNode markedAsWritten(const ConfigNode& tree, const SourceFile& file) {
  MarkWriter writer(file);
  if (const auto* m = tree.entries()) {
    if (m->empty()) return ConfigNode::mapping({}, SourceMark(file, 1, 1));
    return writer.mapping(*m, 0);
  }
  return writer.node(tree, -1, 1);
}

}  // namespace nimbar::config
