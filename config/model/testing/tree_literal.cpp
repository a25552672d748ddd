#include "config/model/testing/tree_literal.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "config/model/mark_writer.h"

namespace nimbar::config::testing {

namespace {

ConfigNode fromOrdered(const nlohmann::ordered_json& j, const SourceMark& mark) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return ConfigNode::null(mark);
    case nlohmann::json::value_t::boolean: return ConfigNode::boolean(j.get<bool>(), mark);
    case nlohmann::json::value_t::number_integer: return ConfigNode::integer(j.get<std::int64_t>(), mark);
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return ConfigNode::floating(static_cast<double>(u), mark);
      return ConfigNode::integer(static_cast<std::int64_t>(u), mark);
    }
    case nlohmann::json::value_t::number_float: return ConfigNode::floating(j.get<double>(), mark);
    case nlohmann::json::value_t::string: return ConfigNode::string(j.get<std::string>(), mark);
    case nlohmann::json::value_t::array: {
      ConfigNode::Sequence items;
      for (const auto& item : j) items.push_back(fromOrdered(item, mark));
      return ConfigNode::sequence(std::move(items), mark);
    }
    case nlohmann::json::value_t::object: {
      ConfigNode::Mapping entries;
      for (const auto& [key, value] : j.items()) entries.emplace_back(key, mark, fromOrdered(value, mark));
      return ConfigNode::mapping(std::move(entries), mark);
    }
    default: break;
  }
  std::fputs("tree literal: unsupported JSON value\n", stderr);
  std::abort();
}

nlohmann::ordered_json parse(std::string_view json) {
  try {
    return nlohmann::ordered_json::parse(json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tree literal is not JSON: %s\n", e.what());
    std::abort();
  }
}

std::string scalarText(const ConfigNode& node) {
  if (const auto b = node.boolValue()) return *b ? "true" : "false";
  if (const auto i = node.intValue()) return std::to_string(*i);
  if (node.kind() == ConfigNode::Kind::floating) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *node.doubleValue());
    return buffer;
  }
  if (const auto* s = node.stringValue()) return "\"" + *s + "\"";
  if (node.sequence()) return "[]";
  if (node.entries()) return "{}";
  return "null";
}

struct Canvas {
  std::map<std::int64_t, std::string> lines;

  void put(const SourceMark& at, const std::string& text) {
    if (at.line < 1 || at.column < 1) return;
    auto& line = lines[at.line];
    const auto column = static_cast<std::size_t>(at.column - 1);
    if (line.size() < column) line.resize(column, ' ');
    line.replace(column, std::min(text.size(), line.size() - column), text);
  }

  void draw(const ConfigNode& node, bool asItem) {
    const auto* m = node.entries();
    const auto* s = node.sequence();
    const bool container = (m && !m->empty()) || (s && !s->empty());
    if (asItem && node.mark().column >= 3) {
      put(SourceMark(node.mark().file, node.mark().line, node.mark().column - 2), "- ");
    }
    if (!container) {
      put(node.mark(), scalarText(node));
      return;
    }
    if (m) {
      for (const auto& e : *m) {
        put(e.keyMark, e.key + ":");
        draw(e.value, false);
      }
    } else {
      for (const auto& item : *s) draw(item, true);
    }
  }
};

}  // namespace

ConfigNode valueFromJSON(std::string_view json, const SourceMark& mark) { return fromOrdered(parse(json), mark); }

ConfigNode treeFromJSON(std::string_view json, const std::string& file) {
  return markedAsWritten(valueFromJSON(json), file);
}

std::string renderFromMarks(const ConfigNode& tree) {
  Canvas canvas;
  canvas.draw(tree, false);
  std::string out;
  const std::int64_t last = canvas.lines.empty() ? 0 : canvas.lines.rbegin()->first;
  for (std::int64_t line = 1; line <= last; ++line) {
    const auto it = canvas.lines.find(line);
    if (it != canvas.lines.end()) out += it->second;
    out += '\n';
  }
  return out;
}

}  // namespace nimbar::config::testing
