#include "config/validation/meaning_file.h"

#include <cstdio>
#include <utility>

namespace nimbar::config {

MeaningContext::MeaningContext(std::string home, std::vector<std::string> projects, std::vector<BaseDefinition> bases,
                               std::shared_ptr<const MeaningFileSystem> files,
                               std::shared_ptr<const ShareBoundary> boundary)
    : homeDirectory(std::move(home)),
      projectPaths(std::move(projects)),
      baseDefinitions(std::move(bases)),
      fileSystem(files ? std::move(files) : std::make_shared<LocalMeaningFileSystem>()),
      shareBoundary(boundary ? std::move(boundary) : std::make_shared<LexicalShareBoundary>(homeDirectory)) {}

MeaningFile::MeaningFile(ConfigNode root, MeaningContext context) : root_(std::move(root)), context_(std::move(context)) {
  if (const ConfigNode* kind = root_["kind"]; kind != nullptr && kind->stringValue() != nullptr) kind_ = *kind->stringValue();
  bool ownRun = false;
  if (kind_ != "BaseImage") {
    if (const ConfigNode* run = root_["run"]; run != nullptr && run->entries() != nullptr) {
      runBlocks_.push_back({KeyPath::keys({"run"}), *run, std::nullopt});
      ownRun = true;
    }
  }
  if (kind_ == "Project") {
    if (const ConfigNode* agents = root_["agents"]; agents != nullptr && agents->entries() != nullptr) {
      for (const auto& entry : *agents->entries()) {
        const ConfigNode* run = entry.value["run"];
        if (run == nullptr || run->entries() == nullptr) continue;
        runBlocks_.push_back({KeyPath::keys({"agents", entry.key, "run"}), *run,
                              ownRun ? std::optional<KeyPath>(KeyPath::keys({"run"})) : std::nullopt});
      }
    }
    if (const ConfigNode* image = root_["image"]; image != nullptr && image->entries() != nullptr)
      image_ = ImageSection{KeyPath::keys({"image"}), *image, "base"};
  } else if (kind_ == "BaseImage") {
    image_ = ImageSection{KeyPath(), root_, "from"};
  }
}

const MeaningFile::RunBlock* MeaningFile::runBlock(const KeyPath& path) const {
  for (const auto& block : runBlocks_)
    if (block.path == path) return &block;
  return nullptr;
}

std::optional<std::string> MeaningFile::ownProjectPath() const {
  if (kind_ != "Project") return std::nullopt;
  const ConfigNode* path = root_.node(KeyPath::keys({"project", "path"}));
  if (path == nullptr || path->stringValue() == nullptr) return std::nullopt;
  return MeaningPaths::normalize(*path->stringValue(), context_.homeDirectory);
}

Diagnostic MeaningDiagnostic::make(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
                                   const std::optional<SourceMark>& related, Diagnostic::KeyPathRole role) {
  return Diagnostic(at.file, at.line, at.column, path.description(), std::move(problem), std::move(hint),
                    related ? std::optional<std::int64_t>(related->line) : std::nullopt, Diagnostic::Severity::error,
                    role);
}

std::string MeaningDiagnostic::quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string MeaningDiagnostic::escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%02X}", byte);
          out += buf;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

KeyPath joined(const KeyPath& base, const KeyPath& relative) {
  std::vector<KeyPath::Component> parts = base.components();
  parts.insert(parts.end(), relative.components().begin(), relative.components().end());
  return KeyPath(std::move(parts));
}

}  // namespace nimbar::config
