// Path, context, contradiction, automatic-model, image and user checks.
#include <algorithm>
#include <charconv>
#include <set>

#include "config/model/settings_folder.h"
#include "config/validation/meaning_checks.h"

namespace nimbar::config {
namespace {

const ConfigNode* at(const ConfigNode& node, std::initializer_list<std::string_view> keys) {
  return node.node(KeyPath::keys(keys));
}

const std::string* textAt(const ConfigNode& node, std::initializer_list<std::string_view> keys) {
  const ConfigNode* n = at(node, keys);
  return n == nullptr ? nullptr : n->stringValue();
}

std::string joinedTexts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::vector<Diagnostic> PathChecks::check(const MeaningFile& file) {
  if (file.kind() != "Project") return {};
  const KeyPath path = KeyPath::keys({"project", "path"});
  const auto located = file.root().locate(path);
  if (!located || located->node.stringValue() == nullptr) return {};
  const std::string& written = *located->node.stringValue();
  const auto normal = MeaningPaths::normalize(written, file.context().homeDirectory);
  if (!normal) return {};
  const SourceMark& mark = located->valueMark();
  if (auto refusal = file.context().shareBoundary->refusal(*normal))
    return {MeaningDiagnostic::make(mark, path,
                                    MeaningDiagnostic::quoted(written) + " " + refusal->problem +
                                        ", which a project can't share",
                                    refusal->hint)};
  switch (file.context().fileSystem->itemKind(*normal)) {
    case FileItemKind::missing:
      return {MeaningDiagnostic::make(mark, path, MeaningDiagnostic::quoted(written) + " does not exist",
                                      "create the folder, or write the path of the project's folder")};
    case FileItemKind::other:
      return {MeaningDiagnostic::make(mark, path, MeaningDiagnostic::quoted(written) + " is not a folder",
                                      "write the path of the project's folder, not of a file in it")};
    case FileItemKind::directory: break;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Context size and thresholds

std::optional<MeaningProblem> ContextChecks::sizeProblem(std::string_view text) {
  if (text == autoSize) return std::nullopt;
  const std::string hint = "write auto, or " + std::to_string(minimumSize) + " to " + std::to_string(maximumSize) +
                           " tokens in quotes, such as \"200000\"";
  const bool digits = !text.empty() && text.front() != '0' &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
      if (value >= minimumSize && value <= maximumSize) return std::nullopt;
      return MeaningProblem{MeaningDiagnostic::escaped(text) + " is not between " + std::to_string(minimumSize) +
                                " and " + std::to_string(maximumSize) + " tokens",
                            hint};
    }
  }
  return MeaningProblem{MeaningDiagnostic::escaped(text) + " is not auto or a number of tokens", hint};
}

std::optional<std::int64_t> ContextChecks::tokens(std::string_view text) {
  if (text == autoSize || sizeProblem(text)) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<Diagnostic> ContextChecks::checkRun(const KeyPath& path, const ConfigNode& run) {
  std::vector<Diagnostic> out;
  const KeyPath sizePath = joined(path, KeyPath::keys({"context", "size"}));
  if (const ConfigNode* size = at(run, {"context", "size"}); size != nullptr && size->stringValue() != nullptr) {
    if (auto problem = sizeProblem(*size->stringValue()))
      out.push_back(MeaningDiagnostic::make(size->mark(), sizePath, problem->problem, problem->hint));
  }
  const ConfigNode* warn = at(run, {"context", "warnAt"});
  const ConfigNode* act = at(run, {"context", "actAt"});
  if (warn != nullptr && act != nullptr) {
    const auto w = warn->wholeNumber();
    const auto a = act->wholeNumber();
    if (w && a && *a <= *w) {
      const std::string actPath = joined(path, KeyPath::keys({"context", "actAt"})).description();
      const std::string warnPath = joined(path, KeyPath::keys({"context", "warnAt"})).description();
      out.push_back(MeaningDiagnostic::make(
          act->mark(), joined(path, KeyPath::keys({"context", "actAt"})),
          actPath + " is " + std::to_string(*a) + ", which is not above " + warnPath + ", which is " + std::to_string(*w),
          "set " + actPath + " above " + warnPath + ", or " + warnPath + " below " + actPath, warn->mark()));
    }
  }
  return out;
}

std::vector<Diagnostic> ContextChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  for (const auto& block : file.runBlocks()) {
    auto found = checkRun(block.path, block.node);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Contradictions

KeyPath ContradictionChecks::modeKey(Dimension dimension) {
  return dimension == Dimension::filesystem ? KeyPath::keys({"filesystem", "mode"}) : KeyPath::keys({"network", "mode"});
}

std::optional<std::string> ContradictionChecks::valueOfProfile(Dimension dimension, std::string_view profile) {
  if (profile == "strict") return std::string(dimension == Dimension::filesystem ? "isolated" : "allowlist");
  if (profile == "open-network") return std::string(dimension == Dimension::filesystem ? "isolated" : "open");
  if (profile == "direct" || profile == "full-access")
    return std::string(dimension == Dimension::filesystem ? "direct" : "open");
  return std::nullopt;
}

std::optional<ContradictionChecks::Decider> ContradictionChecks::decider(Dimension dimension,
                                                                        const MeaningFile::RunBlock& block,
                                                                        const MeaningFile& file) {
  // A fallback chain is one step long, but a visited list keeps any future chain finite.
  const MeaningFile::RunBlock* current = &block;
  std::vector<const MeaningFile::RunBlock*> seen;
  while (current != nullptr && std::find(seen.begin(), seen.end(), current) == seen.end()) {
    seen.push_back(current);
    const KeyPath key = modeKey(dimension);
    if (const ConfigNode* mode = current->node.node(key); mode != nullptr && mode->stringValue() != nullptr)
      return Decider{joined(current->path, key), mode->mark(), *mode->stringValue(), *mode->stringValue(), false};
    if (const ConfigNode* profile = current->node["profile"]; profile != nullptr && profile->stringValue() != nullptr) {
      if (auto mode = valueOfProfile(dimension, *profile->stringValue()))
        return Decider{current->path.appendingKey("profile"), profile->mark(), *profile->stringValue(), *mode, true};
    }
    current = current->fallback ? file.runBlock(*current->fallback) : nullptr;
  }
  return std::nullopt;
}

std::vector<Diagnostic> ContradictionChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  for (const auto& block : file.runBlocks()) {
    if (auto fs = decider(Dimension::filesystem, block, file); fs && fs->mode == "direct") {
      const ConfigNode* changes = block.node["changes"];
      const ConfigNode::Entry* apply = changes == nullptr ? nullptr : changes->entry("apply");
      if (apply != nullptr)
        out.push_back(MeaningDiagnostic::make(
            apply->keyMark, joined(block.path, KeyPath::keys({"changes", "apply"})),
            "has no effect with " + fs->path.description() + ": " + fs->written,
            "remove " + block.path.appendingKey("changes").description() +
                (fs->byProfile ? ", or use profile strict or open-network" : ", or use filesystem mode isolated"),
            fs->mark, Diagnostic::KeyPathRole::subject));
    }
    if (auto net = decider(Dimension::network, block, file); net && net->mode != "open") {
      if (net->mode != "allowlist" && net->mode != "blocked" && net->mode != "agent-mcp") continue;
      const ConfigNode* network = block.node["network"];
      const ConfigNode::Entry* quic = network == nullptr ? nullptr : network->entry("quic");
      if (quic != nullptr) {
        const KeyPath quicPath = joined(block.path, KeyPath::keys({"network", "quic"}));
        out.push_back(MeaningDiagnostic::make(
            quic->keyMark, quicPath, "has no effect with " + net->path.description() + ": " + net->written,
            "remove " + quicPath.description() +
                (net->byProfile ? ", or use profile open-network" : ", or use network mode open"),
            net->mark, Diagnostic::KeyPathRole::subject));
      }
    }
  }
  return out;
}

std::vector<AutoModelChecks::Refusal> AutoModelChecks::refusals(const ConfigNode& tree,
                                                                const std::vector<std::string>& agentModels) {
  if (!agentModels.empty()) return {};
  const std::string* model = textAt(tree, {"run", "agent", "model"});
  if (model == nullptr || *model != autoValue) return {};
  return {Refusal{"run.agent.model",
                  "run.agent.model auto is not available for this agent: its definition lists no models to choose "
                  "from. Name a model, or remove the key."}};
}

// ---------------------------------------------------------------------------------------------
// Images

const BaseDefinition* ImageChecks::base(const MeaningFile::ImageSection& section, const MeaningFile& file) {
  const ConfigNode::Entry* entry = section.node.entry(section.baseKey);
  if (entry == nullptr || entry->value.stringValue() == nullptr) return nullptr;
  for (const auto& definition : file.context().baseDefinitions)
    if (sameText(definition.name, *entry->value.stringValue())) return &definition;
  return nullptr;
}

bool ImageChecks::isSHA256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

namespace {

std::vector<Diagnostic> checkBase(const MeaningFile::ImageSection& section, const MeaningFile& file) {
  const ConfigNode::Entry* entry = section.node.entry(section.baseKey);
  if (entry == nullptr || entry->value.stringValue() == nullptr) return {};
  const std::string& name = *entry->value.stringValue();
  const KeyPath basePath = section.path.appendingKey(section.baseKey);
  const KeyPath osPath = section.path.appendingKey("os");
  const BaseDefinition* base = ImageChecks::base(section, file);
  if (base == nullptr) {
    std::vector<std::string> names;
    for (const auto& d : file.context().baseDefinitions) names.push_back(d.name);
    std::sort(names.begin(), names.end());
    const std::string hint = names.empty()
                                 ? "add a BaseImage file of that name, or remove " + basePath.description()
                                 : "use one of " + joinedTexts(names, ", ") + ", or add a BaseImage file of that name";
    return {MeaningDiagnostic::make(entry->value.mark(), basePath,
                                    MeaningDiagnostic::quoted(name) + " is not a known base definition", hint)};
  }
  const ConfigNode* os = section.node["os"];
  const bool written = os != nullptr && os->stringValue() != nullptr;
  const std::string effective = written ? *os->stringValue() : std::string(ImageChecks::defaultOS);
  if (sameText(base->os, effective)) return {};
  std::string problem = MeaningDiagnostic::quoted(name) + " is a " + base->os + " base, but " + osPath.description() +
                        " is " + effective + (written ? "" : " when not written");
  std::string hint = "set " + osPath.description() + " to " + base->os;
  std::vector<std::string> same;
  for (const auto& d : file.context().baseDefinitions)
    if (sameText(d.os, effective)) same.push_back(d.name);
  std::sort(same.begin(), same.end());
  if (!same.empty()) hint += ", or use a " + effective + " base: " + joinedTexts(same, ", ");
  return {MeaningDiagnostic::make(entry->value.mark(), basePath, std::move(problem), std::move(hint),
                                  written ? std::optional<SourceMark>(os->mark()) : std::nullopt)};
}

std::vector<Diagnostic> checkFiles(const MeaningFile::ImageSection& section, const MeaningFile& file) {
  const ConfigNode* files = section.node["files"];
  if (files == nullptr || files->sequence() == nullptr) return {};
  const std::string& home = file.context().homeDirectory;
  std::vector<std::string> projects;
  for (const auto& p : file.context().projectPaths)
    if (auto n = MeaningPaths::normalize(p, home)) projects.push_back(std::move(*n));
  if (auto own = file.ownProjectPath()) {
    const bool listed = std::any_of(projects.begin(), projects.end(), [&](const auto& p) { return sameText(p, *own); });
    if (!listed) projects.push_back(std::move(*own));
  }
  std::vector<Diagnostic> out;
  const auto& items = *files->sequence();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ConfigNode* from = items[i]["from"];
    if (from == nullptr || from->stringValue() == nullptr) continue;
    const auto normal = MeaningPaths::normalize(*from->stringValue(), home);
    if (!normal) continue;
    for (const auto& project : projects) {
      if (!MeaningPaths::isInside(*normal, project)) continue;
      out.push_back(MeaningDiagnostic::make(
          from->mark(),
          section.path.appendingKey("files").appendingIndex(static_cast<std::int64_t>(i)).appendingKey("from"),
          MeaningDiagnostic::quoted(*from->stringValue()) + " is inside the project at " + project,
          "keep files for the image outside every project, for example in " + std::string(kSettingsFolderDisplay) +
              "/projects/<project-id>/"));
      break;
    }
  }
  return out;
}

std::vector<Diagnostic> checkHashes(const ConfigNode& root) {
  std::vector<Diagnostic> out;
  root.walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark*) {
    if (path.isRoot()) return;
    const auto& last = path.components().back();
    if (!last.isKey() || last.keyText() != "sha256") return;
    if (node.stringValue() != nullptr && ImageChecks::isSHA256(*node.stringValue())) return;
    const std::string what =
        node.stringValue() != nullptr ? MeaningDiagnostic::quoted(*node.stringValue()) : std::string(node.typeDescription());
    out.push_back(MeaningDiagnostic::make(node.mark(), path, what + " is not 64 hexadecimal characters",
                                          "write the SHA-256 as 64 hexadecimal characters"));
  });
  return out;
}

}  // namespace

std::vector<Diagnostic> ImageChecks::check(const MeaningFile& file) {
  std::vector<Diagnostic> out;
  if (const auto& image = file.image()) {
    out = checkBase(*image, file);
    auto files = checkFiles(*image, file);
    out.insert(out.end(), files.begin(), files.end());
  }
  auto hashes = checkHashes(file.root());
  out.insert(out.end(), hashes.begin(), hashes.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Users

std::vector<Diagnostic> UserChecks::check(const MeaningFile& file) {
  if (file.kind() != "Project") return {};
  std::vector<std::string> declared;
  if (const auto& image = file.image()) {
    if (const ConfigNode* users = image->node["users"]; users != nullptr && users->sequence() != nullptr) {
      for (const auto& item : *users->sequence())
        if (const ConfigNode* name = item["name"]; name != nullptr && name->stringValue() != nullptr)
          declared.push_back(*name->stringValue());
    }
    if (image->node.entry(image->baseKey) != nullptr) {
      const BaseDefinition* base = ImageChecks::base(*image, file);
      if (base == nullptr) return {};
      declared.insert(declared.end(), base->users.begin(), base->users.end());
    }
  }
  std::vector<std::string> unique;
  for (const auto& name : declared)
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  const std::string hint = unique.empty() ? "use agent or root, or declare the user in image.users"
                                          : "use agent, root or a user of the image: " + joinedTexts(unique, ", ");
  std::vector<Diagnostic> out;
  for (const auto& block : file.runBlocks()) {
    const ConfigNode* user = at(block.node, {"guest", "user"});
    if (user == nullptr || user->stringValue() == nullptr) continue;
    const std::string& name = *user->stringValue();
    const bool known = std::find(builtInUsers.begin(), builtInUsers.end(), name) != builtInUsers.end() ||
                       std::find(unique.begin(), unique.end(), name) != unique.end();
    if (known) continue;
    out.push_back(MeaningDiagnostic::make(user->mark(), joined(block.path, KeyPath::keys({"guest", "user"})),
                                          MeaningDiagnostic::quoted(name) + " is not a user of the image", hint));
  }
  return out;
}

}  // namespace nimbar::config
