// Settings trees and single values from anywhere: JSON texts become marked trees that run through
// both gates and the meaning pass (over a fake file system), and the raw bytes go to the address,
// range and port readers. Nothing may crash, and the pass's findings come out sorted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/validation/gate_schema_version.h"
#include "config/validation/gate_version.h"
#include "config/validation/meaning_checks.h"
#include "config/validation/meaning_pass.h"

namespace {

using nimbar::config::ConfigNode;
using nimbar::config::SourceMark;

class HalfTheWorld final : public nimbar::config::MeaningFileSystem {
 public:
  nimbar::config::FileItemKind itemKind(std::string_view path) const override {
    return path.size() % 3 == 0   ? nimbar::config::FileItemKind::missing
           : path.size() % 3 == 1 ? nimbar::config::FileItemKind::directory
                                  : nimbar::config::FileItemKind::other;
  }
};

ConfigNode toNode(const nlohmann::ordered_json& j, std::int64_t& line, int depth) {
  const SourceMark mark{"f.yaml", ++line, depth + 1};
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean: return ConfigNode::boolean(j.get<bool>(), mark);
    case nlohmann::ordered_json::value_t::number_integer: return ConfigNode::integer(j.get<std::int64_t>(), mark);
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ConfigNode::integer(static_cast<std::int64_t>(u), mark);
      return ConfigNode::floating(static_cast<double>(u), mark);
    }
    case nlohmann::ordered_json::value_t::number_float: return ConfigNode::floating(j.get<double>(), mark);
    case nlohmann::ordered_json::value_t::string: return ConfigNode::string(j.get<std::string>(), mark);
    case nlohmann::ordered_json::value_t::array: {
      ConfigNode::Sequence items;
      for (const auto& item : j) items.push_back(toNode(item, line, depth + 1));
      return ConfigNode::sequence(std::move(items), mark);
    }
    case nlohmann::ordered_json::value_t::object: {
      ConfigNode::Mapping entries;
      for (const auto& [key, value] : j.items()) {
        const SourceMark keyMark{"f.yaml", line + 1, depth + 1};
        entries.emplace_back(key, keyMark, toNode(value, line, depth + 1));
      }
      return ConfigNode::mapping(std::move(entries), mark);
    }
    default: return ConfigNode::null(mark);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = nimbar::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)c::FirewallChecks::addressProblem(text);
  (void)c::MeaningCIDR::parse(text);
  if (auto m = c::PortChecks::parse(text); m && (m->macPort < c::PortChecks::lowestMacPort || m->guestPort < 1))
    std::abort();
  (void)c::ContextChecks::sizeProblem(text);
  (void)c::NetworkChecks::pathPatternProblem(text);

  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;  // the parser also refuses strings that are not UTF-8
  std::int64_t line = 0;
  const ConfigNode root = toNode(json, line, 0);
  (void)c::SchemaVersionGate::check(root);
  (void)c::LegacyKeys::check(root);
  (void)c::VersionGate::check(root);
  const c::MeaningContext context("/home/ann", {"/home/ann/p"}, {{"ubuntu-24.04", "linux", {"dev"}}},
                                  std::make_shared<HalfTheWorld>(),
                                  std::make_shared<c::LexicalShareBoundary>("/home/ann", std::nullopt, std::nullopt,
                                                                            size % 2 == 0));
  const auto found = c::MeaningPass::check(root, context);
  for (std::size_t i = 1; i < found.size(); ++i)
    if (found[i].line < found[i - 1].line ||
        (found[i].line == found[i - 1].line && found[i].column < found[i - 1].column))
      std::abort();
  return 0;
}
