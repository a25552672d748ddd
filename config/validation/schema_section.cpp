#include "config/validation/schema_section.h"

namespace nimbar::config {

const KeyRow* SectionSpec::row(std::string_view key) const noexcept {
  for (const auto& r : rows)
    if (r.key == key) return &r;
  return nullptr;
}

void runRule(SchemaCheckContext& context, const ValueRule& rule, const ConfigNode& node, const KeyPath& path) {
  const SchemaHint hint = rule.hint ? SchemaHint(*rule.hint) : std::nullopt;
  switch (rule.kind) {
    case ValueRule::Kind::boolean:
      context.boolean(node, path, hint);
      return;
    case ValueRule::Kind::integer:
      context.integer(node, path, rule.minimum, rule.maximum, hint);
      return;
    case ValueRule::Kind::number: {
      const auto asDouble = [](std::optional<std::int64_t> v) -> std::optional<double> {
        if (!v) return std::nullopt;
        return static_cast<double>(*v);
      };
      context.number(node, path, asDouble(rule.minimum), asDouble(rule.maximum), hint);
      return;
    }
    case ValueRule::Kind::string:
      context.string(node, path,
                     rule.pattern ? std::optional<std::string_view>(*rule.pattern) : std::nullopt, hint);
      return;
    case ValueRule::Kind::oneOf:
      context.oneOf(node, path, rule.choices, hint);
      return;
    case ValueRule::Kind::constant:
      context.constant(node, path, rule.constant, hint);
      return;
    case ValueRule::Kind::section:
      runSection(context, *rule.section, node, path);
      return;
  }
}

void runSection(SchemaCheckContext& context, const SectionSpec& spec, const ConfigNode& node, const KeyPath& path,
                SchemaHint hint) {
  switch (spec.shape) {
    case SectionSpec::Shape::anyMapping:
      context.mapping(node, path, hint);
      return;
    case SectionSpec::Shape::list: {
      const auto* items = context.sequence(node, path, hint);
      if (!items) return;
      for (std::size_t i = 0; i < items->size(); ++i)
        runRule(context, spec.item, (*items)[i], path.appendingIndex(static_cast<std::int64_t>(i)));
      return;
    }
    case SectionSpec::Shape::open: {
      const auto* entries = context.mapping(node, path, hint);
      if (!entries) return;
      for (const auto& entry : *entries) {
        const auto entryPath = path.appendingKey(entry.key);
        context.keyMatches(entry, entryPath, spec.keyPattern, hint);
        runRule(context, spec.item, entry.value, entryPath);
      }
      return;
    }
    case SectionSpec::Shape::closed: {
      const auto* entries = context.mapping(node, path, hint);
      if (!entries) return;
      for (const auto& entry : *entries) {
        const auto entryPath = path.appendingKey(entry.key);
        const auto* row = spec.row(entry.key);
        if (!row) {
          context.unknownKey(entry, entryPath, spec.keys);
          continue;
        }
        if (!row->levels.empty() && !context.permits(entry, entryPath, row->levels)) continue;
        runRule(context, row->rule, entry.value, entryPath);
      }
      context.requireKeys(spec.required, node, path);
      return;
    }
  }
}

}  // namespace nimbar::config
