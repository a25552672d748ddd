// Port, volume and MCP checks: lists with a limit, entries with a form, and repeats.
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <unordered_map>

#include "config/validation/meaning_checks.h"
#include "kit/unicode/unicode.h"

namespace nimbar::config {
namespace {

std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(':', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::int64_t decimal(std::string_view digits) {
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

std::string countProblem(std::size_t count, std::string_view noun, std::int64_t max) {
  return std::to_string(count) + " " + std::string(noun) + " are listed; at most " + std::to_string(max) + " are allowed";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ports

std::optional<MeaningProblem> PortChecks::entryProblem(std::string_view entry) {
  const std::string q = MeaningDiagnostic::escaped(entry);
  const std::string defaultHint = "write a port such as 3000, or a host port and a guest port such as 8080:3000";
  const auto parts = splitColons(entry);
  if (parts.size() != 1 && parts.size() != 2) return MeaningProblem{q + " is not a port or a pair of ports", defaultHint};
  for (auto part : parts) {
    const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (part.empty() || part.size() > 5 || !digits)
      return MeaningProblem{q + " is not a port or a pair of ports", defaultHint};
    if (part.front() == '0' && part != "0")
      return MeaningProblem{q + " has a port with a leading zero", "write the port without leading zeros"};
    const std::int64_t value = decimal(part);
    if (value < 1 || value > highestPort)
      return MeaningProblem{q + " names port " + std::string(part) + ", which is not between 1 and " +
                                std::to_string(highestPort),
                            "use a port from 1 to " + std::to_string(highestPort)};
  }
  const std::int64_t mac = decimal(parts.front());
  const std::int64_t guest = decimal(parts.back());
  if (mac >= lowestMacPort) return std::nullopt;
  const std::string example =
      guest < lowestMacPort ? std::to_string(guest + 8000) + ":" + std::to_string(guest) : std::to_string(guest);
  return MeaningProblem{q + " listens on host port " + std::to_string(mac) +
                            (parts.size() == 1 ? ", the same as its guest port" : "") + ", which is below " +
                            std::to_string(lowestMacPort),
                        "pick a host port of " + std::to_string(lowestMacPort) + " or more, such as " + example};
}

std::optional<PortChecks::Mapping> PortChecks::parse(std::string_view entry) {
  if (entryProblem(entry)) return std::nullopt;
  const auto parts = splitColons(entry);
  return Mapping{decimal(parts.front()), decimal(parts.back())};
}

std::vector<Diagnostic> PortChecks::checkList(const KeyPath& path, const ConfigNode& list) {
  const auto* items = list.sequence();
  if (items == nullptr) return {};
  std::vector<Diagnostic> out;
  if (static_cast<std::int64_t>(items->size()) > maxCount)
    out.push_back(MeaningDiagnostic::make(list.mark(), path, countProblem(items->size(), "ports", maxCount),
                                          "remove ports until " + std::to_string(maxCount) + " or fewer are left"));
  struct First {
    std::string text;
    SourceMark mark;
  };
  std::unordered_map<std::int64_t, First> used;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const ConfigNode& item = (*items)[i];
    const std::string* text = item.stringValue();
    if (text == nullptr) continue;
    const KeyPath itemPath = path.appendingIndex(static_cast<std::int64_t>(i));
    if (auto problem = entryProblem(*text)) {
      out.push_back(MeaningDiagnostic::make(item.mark(), itemPath, problem->problem, problem->hint));
      continue;
    }
    const Mapping mapping = *parse(*text);
    auto [it, added] = used.emplace(mapping.macPort, First{*text, item.mark()});
    if (added) continue;
    out.push_back(MeaningDiagnostic::make(item.mark(), itemPath,
                                          MeaningDiagnostic::escaped(*text) + " listens on host port " +
                                              std::to_string(mapping.macPort) + ", which " +
                                              MeaningDiagnostic::escaped(it->second.text) + " already uses",
                                          "give each entry its own host port", it->second.mark));
  }
  return out;
}

std::vector<Diagnostic> PortChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  for (const auto& block : file.runBlocks())
    if (const ConfigNode* list = block.node["ports"]) {
      auto found = checkList(block.path.appendingKey("ports"), *list);
      out.insert(out.end(), found.begin(), found.end());
    }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Volumes

bool VolumeChecks::isUnder(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.size() <= b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin(), [](const auto& x, const auto& y) { return sameText(x, y); });
}

namespace {

// The accepted entries of one list as a trie of their segments. Accepted entries never overlap,
// so a new entry meets at most one accepted folder on its own path (it lies under that one) or
// accepted folders below its end (the first in list order is kept in every node).
struct VolumeTrie {
  struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;
    std::optional<std::size_t> entry;     // an accepted entry ends here (its index in `held`)
    std::optional<std::size_t> firstBelow;  // the earliest accepted entry in this subtree
  };
  Node root;
};

std::string segmentKey(std::string_view segment) {
  auto n = unicode::toNFC(segment);
  return n ? std::move(*n) : std::string(segment);
}

}  // namespace

std::vector<Diagnostic> VolumeChecks::checkList(const KeyPath& path, const ConfigNode& list) {
  const auto* items = list.sequence();
  if (items == nullptr) return {};
  std::vector<Diagnostic> out;
  if (static_cast<std::int64_t>(items->size()) > maxCount)
    out.push_back(MeaningDiagnostic::make(list.mark(), path, countProblem(items->size(), "further folders", maxCount),
                                          "remove folders until " + std::to_string(maxCount) + " or fewer are left"));
  struct Held {
    std::string text;
    SourceMark mark;
  };
  std::vector<Held> held;
  VolumeTrie trie;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const ConfigNode& item = (*items)[i];
    const std::string* text = item.stringValue();
    if (text == nullptr) continue;
    const KeyPath itemPath = path.appendingIndex(static_cast<std::int64_t>(i));
    if (static_cast<std::int64_t>(text->size()) > maxPathBytes) {
      out.push_back(MeaningDiagnostic::make(item.mark(), itemPath,
                                            "the path is " + std::to_string(text->size()) + " bytes long; at most " +
                                                std::to_string(maxPathBytes) + " are allowed",
                                            "pick a folder with a shorter path"));
      continue;
    }
    std::vector<std::string> segments;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      if (!part.empty()) segments.push_back(segmentKey(part));
    }
    // Walk the new entry's segments: an accepted entry met before the end holds it.
    VolumeTrie::Node* node = &trie.root;
    std::optional<std::size_t> outer;
    for (const auto& segment : segments) {
      if (node->entry) {
        outer = node->entry;
        break;
      }
      auto it = node->children.find(segment);
      if (it == node->children.end()) {
        node = nullptr;
        break;
      }
      node = it->second.get();
    }
    if (!outer && node != nullptr && node->entry) {
      out.push_back(MeaningDiagnostic::make(item.mark(), itemPath, MeaningDiagnostic::escaped(*text) + " is listed twice",
                                            "remove one of the two entries", held[*node->entry].mark));
      continue;
    }
    std::optional<std::size_t> inner = (!outer && node != nullptr) ? node->firstBelow : std::nullopt;
    if (outer || inner) {
      const Held& earlier = held[outer ? *outer : *inner];
      const std::string innerText = outer ? *text : earlier.text;
      const std::string outerText = outer ? earlier.text : *text;
      out.push_back(MeaningDiagnostic::make(item.mark(), itemPath,
                                            MeaningDiagnostic::escaped(innerText) + " lies inside " +
                                                MeaningDiagnostic::escaped(outerText) + ", which is also listed",
                                            "list only the outer folder, or only folders that do not overlap",
                                            earlier.mark));
      continue;
    }
    const std::size_t index = held.size();
    held.push_back({*text, item.mark()});
    VolumeTrie::Node* at = &trie.root;
    if (!at->firstBelow) at->firstBelow = index;
    for (const auto& segment : segments) {
      auto& child = at->children[segment];
      if (!child) child = std::make_unique<VolumeTrie::Node>();
      at = child.get();
      if (!at->firstBelow) at->firstBelow = index;
    }
    at->entry = index;
  }
  return out;
}

std::vector<Diagnostic> VolumeChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  const KeyPath relative = KeyPath::keys({"filesystem", "volumes"});
  for (const auto& block : file.runBlocks())
    if (const ConfigNode* list = block.node.node(relative)) {
      auto found = checkList(joined(block.path, relative), *list);
      out.insert(out.end(), found.begin(), found.end());
    }
  return out;
}

// ---------------------------------------------------------------------------------------------
// MCP

bool McpChecks::isValidName(std::string_view name) { return ProjectSettingLimits::isMcpServerName(name); }

std::optional<MeaningProblem> McpChecks::nameProblem(std::string_view name) {
  const std::string hint =
      "use 1 to " + std::to_string(maxNameBytes) + " ASCII letters, digits, '-' and '_', such as github";
  if (name.empty()) return MeaningProblem{"an MCP server name is empty", hint};
  if (static_cast<std::int64_t>(name.size()) > maxNameBytes)
    return MeaningProblem{"an MCP server name is " + std::to_string(name.size()) + " bytes long", hint};
  if (isValidName(name)) return std::nullopt;
  return MeaningProblem{MeaningDiagnostic::escaped(name) + " is not a valid MCP server name", hint};
}

namespace {
MeaningProblem mcpCountProblem(std::size_t count) {
  return {countProblem(count, "MCP servers", McpChecks::maxCount),
          "remove servers until " + std::to_string(McpChecks::maxCount) + " or fewer are left"};
}
}  // namespace

std::optional<MeaningProblem> McpChecks::listProblem(std::span<const std::string> names) {
  if (static_cast<std::int64_t>(names.size()) > maxCount) return mcpCountProblem(names.size());
  for (const auto& name : names)
    if (auto problem = nameProblem(name)) return problem;
  return std::nullopt;
}

std::vector<Diagnostic> McpChecks::checkList(const KeyPath& path, const ConfigNode& list) {
  const auto* items = list.sequence();
  if (items == nullptr) return {};
  std::vector<Diagnostic> out;
  if (static_cast<std::int64_t>(items->size()) > maxCount) {
    auto p = mcpCountProblem(items->size());
    out.push_back(MeaningDiagnostic::make(list.mark(), path, p.problem, p.hint));
  }
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* name = (*items)[i].stringValue();
    if (name == nullptr) continue;
    if (auto problem = nameProblem(*name))
      out.push_back(MeaningDiagnostic::make((*items)[i].mark(), path.appendingIndex(static_cast<std::int64_t>(i)),
                                            problem->problem, problem->hint));
  }
  return out;
}

std::vector<Diagnostic> McpChecks::checkServers(const KeyPath& path, const ConfigNode& servers) {
  const auto* entries = servers.entries();
  if (entries == nullptr) return {};
  std::vector<Diagnostic> out;
  if (static_cast<std::int64_t>(entries->size()) > maxCount) {
    auto p = mcpCountProblem(entries->size());
    out.push_back(MeaningDiagnostic::make(servers.mark(), path, p.problem, p.hint));
  }
  for (const auto& entry : *entries) {
    const KeyPath serverPath = path.appendingKey(entry.key);
    if (auto problem = nameProblem(entry.key))
      out.push_back(MeaningDiagnostic::make(entry.value.mark(), serverPath, problem->problem, problem->hint));
    const ConfigNode* hosts = entry.value["hosts"];
    if (hosts != nullptr && hosts->sequence() != nullptr &&
        static_cast<std::int64_t>(hosts->sequence()->size()) > maxHostsPerServer)
      out.push_back(MeaningDiagnostic::make(
          hosts->mark(), serverPath.appendingKey("hosts"),
          std::to_string(hosts->sequence()->size()) + " hosts are listed for one MCP server; at most " +
              std::to_string(maxHostsPerServer) + " are allowed",
          "remove hosts until " + std::to_string(maxHostsPerServer) + " or fewer are left"));
  }
  return out;
}

std::vector<Diagnostic> McpChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  const KeyPath relative = KeyPath::keys({"agent", "mcp", "allow"});
  for (const auto& block : file.runBlocks())
    if (const ConfigNode* list = block.node.node(relative)) {
      auto found = checkList(joined(block.path, relative), *list);
      out.insert(out.end(), found.begin(), found.end());
    }
  if (file.kind() == "Global" || file.kind() == "Project") {
    const KeyPath servers = KeyPath::keys({"mcp", "servers"});
    if (const ConfigNode* node = file.root().node(servers)) {
      auto found = checkServers(servers, *node);
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  return out;
}

}  // namespace nimbar::config
