#include "config/files/config_loader.h"

#include <algorithm>
#include <utility>

#include "config/validation/gate_schema_version.h"
#include "config/validation/gate_version.h"
#include "config/validation/meaning_pass.h"
#include "config/validation/schema_pass.h"
#include "config/yaml/yaml_pass.h"
#include "kit/unicode/unicode.h"
#include "platform/host/host_memory.h"

namespace nimbar::config {
namespace {

// Ascending by the Unicode scalar values of the canonical (NFC) forms; UTF-8 byte order is scalar
// order, so comparing the NFC bytes is enough.
void sortNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(unicode::toNFC(n).value_or(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& k : keyed) names.push_back(std::move(k.second));
}

const KeyPath& projectPathKey() {
  static const KeyPath path = KeyPath::keys({"project", "path"});
  return path;
}

}  // namespace

std::vector<Diagnostic> ConfigLoader::Parsed::diagnostics() const {
  const auto* d = std::get_if<std::vector<Diagnostic>>(&v_);
  return d ? *d : std::vector<Diagnostic>{};
}

ConfigLoader::ConfigLoader(std::string homeDirectory, std::optional<ConfigRoot> root,
                           std::shared_ptr<const ConfigFileSystem> fileSystem, std::uint64_t physicalMemory, Clock clock,
                           std::vector<BaseDefinition> baseDefinitions)
    : root_(root ? std::move(*root) : ConfigRoot::inHome(homeDirectory)),
      homeDirectory_(std::move(homeDirectory)),
      fileSystem_(std::move(fileSystem)),
      physicalMemory_(physicalMemory),
      clock_(std::move(clock)),
      baseDefinitions_(std::move(baseDefinitions)) {}

ConfigLoader ConfigLoader::forThisMac(std::optional<ConfigRoot> root) {
  auto home = currentHomeFolder();
  ConfigRoot chosen = root ? std::move(*root) : ConfigRoot::inHome(home);
  auto files = std::make_shared<LocalConfigFileSystem>(chosen.path());
  return ConfigLoader(std::move(home), std::move(chosen), std::move(files), platform::LiveHostMemory().physicalMemory(),
                      [] { return ConfigSnapshot::Clock::now(); });
}

const std::vector<BaseDefinition>& ConfigLoader::firstVersionBases() {
  static const std::vector<BaseDefinition> bases{{"ubuntu-24.04", "linux", {}}};
  return bases;
}

// ---- Reading the folder ----

ConfigSnapshot ConfigLoader::load() const {
  struct Kept {
    std::string id;
    std::string path;
    Parsed parsed;
  };
  auto names = fileSystem_->directoryEntries(root_.projectsFolderPath()).value_or(std::vector<std::string>{});
  sortNames(names);
  std::vector<Kept> kept;
  for (auto& name : names) {
    const auto path = root_.projectFilePath(name);
    if (!path) continue;
    auto parsed = readConfig(*path);
    if (parsed.isMissing()) continue;
    kept.push_back({std::move(name), *path, std::move(parsed)});
  }
  std::vector<std::optional<RecordedProject>> recorded;
  recorded.reserve(kept.size());
  for (const auto& k : kept) {
    const auto folder = recordedPath(k.parsed);
    recorded.push_back(folder ? std::optional<RecordedProject>(RecordedProject{k.path, *folder}) : std::nullopt);
  }
  const auto othersThan = [&](std::optional<std::size_t> own, std::optional<std::string> storageRoot) {
    RootNeighbours n;
    for (std::size_t i = 0; i < recorded.size(); ++i)
      if (recorded[i] && i != own) n.projects.push_back(*recorded[i]);
    n.storageRoot = std::move(storageRoot);
    return n;
  };

  const auto globalPath = root_.globalFilePath();
  const auto globalParsed = readConfig(globalPath);
  ConfigSnapshot snapshot{root_, homeDirectory_, {}, {}, {}, {}};
  std::optional<bool> homeIgnoresCase;  // probed once for the whole load
  snapshot.global = finishWith(globalParsed, globalPath, ConfigKind::global, std::nullopt,
                               othersThan(std::nullopt, std::nullopt), homeIgnoresCase);
  const auto storageRoot = snapshot.storageRoot();
  snapshot.projects.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    snapshot.projects.push_back(finishWith(kept[i].parsed, kept[i].path, ConfigKind::project, kept[i].id,
                                           othersThan(i, storageRoot), homeIgnoresCase));
  snapshot.deferredKindFiles = loadDeferredKindFiles();
  snapshot.loadedAt = clock_();
  return snapshot;
}

ConfigLoader::Parsed ConfigLoader::readConfig(const std::string& path) const {
  // The read refuses a link anywhere below the root and anything but a regular file, so a file it
  // reads has no problem on its way; only a failed read needs the walk that names the problem.
  if (auto read = fileSystem_->readFileWithoutFollowingLinks(path); read.kind == ConfigFileRead::Kind::contents)
    return parse(read, path);
  const auto folders = root_.folders(path).value_or(std::vector<std::string>{});
  if (const auto problem = ConfigRoot::firstProblem(path, folders, *fileSystem_)) {
    if (problem->kind == StoreItemKind::symbolicLink) return Parsed::failed({linkDiagnostic(*problem, path)});
    // A file or something else where a folder should be: there is no settings file to read.
    if (!problem->isFile) return Parsed::missing();
  }
  return parse(fileSystem_->readFileWithoutFollowingLinks(path), path);
}

ConfigLoader::Parsed ConfigLoader::parse(const ConfigFileRead& read, const std::string& filePath) const {
  switch (read.kind) {
    case ConfigFileRead::Kind::contents:
      return parseBytes(read.bytes, read.sizeOnDisk, filePath);
    case ConfigFileRead::Kind::unreadable:
      return Parsed::failed({Diagnostic(filePath, 1, 1, "", "the file cannot be read: " + read.reason,
                                        "make the file readable by your user, or remove it")});
    case ConfigFileRead::Kind::missing:
      break;
  }
  return Parsed::missing();
}

ConfigLoader::Parsed ConfigLoader::parseBytes(std::string_view bytes, std::optional<std::int64_t> sizeOnDisk,
                                              const std::string& filePath) const {
  auto outcome = YAMLPass::run(bytes, filePath, sizeOnDisk);
  if (const auto* document = outcome.document()) return Parsed::parsed(*document);
  return Parsed::failed(inFileOrder(outcome.diagnostics()));
}

std::optional<std::string> ConfigLoader::recordedPath(const Parsed& parsed) const {
  const auto* document = parsed.document();
  if (!document) return std::nullopt;
  const ConfigNode* node = document->node(projectPathKey());
  if (!node || !node->stringValue()) return std::nullopt;
  return MeaningPaths::normalize(*node->stringValue(), homeDirectory_);
}

LoadedFile ConfigLoader::finish(const Parsed& parsed, const std::string& path, ConfigKind kind,
                                const std::optional<std::string>& projectID, const RootNeighbours& neighbours) const {
  std::optional<bool> homeIgnoresCase;
  return finishWith(parsed, path, kind, projectID, neighbours, homeIgnoresCase);
}

LoadedFile ConfigLoader::finishWith(const Parsed& parsed, const std::string& path, ConfigKind kind,
                                    const std::optional<std::string>& projectID, const RootNeighbours& neighbours,
                                    std::optional<bool>& homeIgnoresCase) const {
  LoadedFile file;
  file.path = path;
  file.kind = kind;
  file.projectID = projectID;
  if (parsed.isMissing()) {
    file.status = LoadedFile::Status::missing();
    return file;
  }
  const auto* document = parsed.document();
  if (!document) {
    file.status = LoadedFile::Status::invalid(ValidationPass::yaml);
    file.diagnostics = parsed.diagnostics();
    return file;
  }
  if (kind == ConfigKind::project) file.recordedProjectPath = recordedPath(parsed);
  auto validation = validateWith(*document, kind, neighbours, homeIgnoresCase);
  file.status = validation.failedPass ? LoadedFile::Status::invalid(*validation.failedPass) : LoadedFile::Status::valid();
  file.diagnostics = std::move(validation.diagnostics);
  file.document = std::move(validation.document);
  return file;
}

std::vector<LoadedFile> ConfigLoader::loadDeferredKindFiles() const {
  std::vector<LoadedFile> out;
  for (const auto kind : {ConfigKind::agent, ConfigKind::baseImage}) {
    const auto folder = *root_.kindFolderPath(kind);
    auto names = fileSystem_->directoryEntries(folder).value_or(std::vector<std::string>{});
    sortNames(names);
    for (const auto& name : names) {
      if (!name.ends_with(ConfigRoot::kindFileExtension)) continue;
      const std::string path = folder + "/" + name;
      if (root_.deferredKind(path) != kind) continue;
      auto file = deferredKindFile(readConfig(path), path, kind);
      if (file.status.kind != LoadedFile::Status::Case::missing) out.push_back(std::move(file));
    }
  }
  return out;
}

LoadedFile ConfigLoader::deferredKindFile(const Parsed& parsed, const std::string& path, ConfigKind kind) const {
  LoadedFile file;
  file.path = path;
  file.kind = kind;
  if (parsed.isMissing()) {
    file.status = LoadedFile::Status::missing();
    return file;
  }
  // Whatever the file holds, its kind is not offered in this version: the version gate's finding
  // is the whole answer, placed at the file's own `kind` value when it has one.
  SourceMark place(path, 1, 1);
  if (const auto* document = parsed.document())
    if (const ConfigNode* written = document->root()["kind"]) place = written->mark();
  const std::string word = kind == ConfigKind::agent ? "Agent" : "BaseImage";
  const auto tree = ConfigNode::mapping({ConfigNode::Entry("kind", place, ConfigNode::string(word, place))}, place);
  file.status = LoadedFile::Status::invalid(ValidationPass::meaning);
  file.diagnostics = VersionGate::check(tree);
  return file;
}

FileValidation ConfigLoader::loadFile(const std::string& path, std::optional<ConfigKind> expectedKind,
                                      const RootNeighbours& neighbours) const {
  if (const auto kind = root_.deferredKind(path)) {
    auto file = deferredKindFile(readConfig(path), path, *kind);
    FileValidation out;
    if (file.isInvalid()) out.failedPass = ValidationPass::meaning;
    out.diagnostics = std::move(file.diagnostics);
    return out;
  }
  const Parsed parsed = root_.folders(path) ? readConfig(path) : parse(fileSystem_->readFile(path), path);
  if (const auto* document = parsed.document()) return validate(*document, expectedKind, neighbours);
  if (parsed.isMissing()) return {};
  return {ValidationPass::yaml, parsed.diagnostics(), std::nullopt};
}

// ---- Validation of one file ----

FileValidation ConfigLoader::validate(std::string_view bytes, const std::string& filePath,
                                      std::optional<ConfigKind> expectedKind, const RootNeighbours& neighbours) const {
  auto outcome = YAMLPass::run(bytes, filePath);
  if (const auto* document = outcome.document()) return validate(*document, expectedKind, neighbours);
  return {ValidationPass::yaml, inFileOrder(outcome.diagnostics()), std::nullopt};
}

FileValidation ConfigLoader::validate(const ConfigDocument& document, std::optional<ConfigKind> expectedKind,
                                      const RootNeighbours& neighbours) const {
  std::optional<bool> homeIgnoresCase;
  return validateWith(document, expectedKind, neighbours, homeIgnoresCase);
}

FileValidation ConfigLoader::validateWith(const ConfigDocument& document, std::optional<ConfigKind> expectedKind,
                                          const RootNeighbours& neighbours, std::optional<bool>& homeIgnoresCase) const {
  if (auto schema = schemaPass(document, expectedKind); !schema.empty())
    return {ValidationPass::schema, std::move(schema), std::nullopt};

  if (!homeIgnoresCase) homeIgnoresCase = fileSystem_->namesIgnoreCase(homeDirectory_);
  auto boundary =
      std::make_shared<LexicalShareBoundary>(homeDirectory_, root_.path(), neighbours.storageRoot, *homeIgnoresCase);
  const MeaningContext context(homeDirectory_, neighbours.projectPaths(), baseDefinitions_, fileSystem_,
                               std::move(boundary));
  auto findings = VersionGate::check(document.root());
  auto meaning = MeaningPass::check(document, context);
  findings.insert(findings.end(), meaning.begin(), meaning.end());
  auto own = projectFileFindings(document, neighbours);
  findings.insert(findings.end(), own.begin(), own.end());
  if (!findings.empty()) return {ValidationPass::meaning, inFileOrder(std::move(findings)), std::nullopt};
  return {std::nullopt, {}, document};
}

std::vector<Diagnostic> ConfigLoader::schemaPass(const ConfigDocument& document, std::optional<ConfigKind> expectedKind) {
  if (auto version = SchemaVersionGate::check(document.root())) return {std::move(*version)};
  auto findings = LegacyKeys::check(document.root());
  std::vector<KeyPath> legacyPaths;
  for (const auto& d : findings)
    if (auto p = KeyPath::tryParse(d.keyPath)) legacyPaths.push_back(std::move(*p));
  // A key of the older revision is reported once, as a legacy key, not again as unknown (nor is
  // an unknown section that holds one).
  const auto coveredByLegacy = [&](const Diagnostic& d) {
    if (!d.problem.starts_with("unknown key")) return false;
    const auto path = KeyPath::tryParse(d.keyPath);
    if (!path) return false;
    const auto& unknown = path->components();
    return std::any_of(legacyPaths.begin(), legacyPaths.end(), [&](const KeyPath& legacy) {
      const auto& l = legacy.components();
      return l.size() >= unknown.size() && std::equal(unknown.begin(), unknown.end(), l.begin());
    });
  };
  for (auto& d : SchemaPass::check(document, expectedKind))
    if (!coveredByLegacy(d)) findings.push_back(std::move(d));
  return inFileOrder(std::move(findings));
}

std::vector<Diagnostic> ConfigLoader::projectFileFindings(const ConfigDocument& document,
                                                          const RootNeighbours& neighbours) const {
  const ConfigNode* kind = document.root()["kind"];
  if (!kind || !kind->stringValue() || *kind->stringValue() != VersionGate::rawText(VersionGate::Kind::project))
    return {};
  const std::string& ownPath = document.fileURL();
  std::vector<Diagnostic> out;
  if (const auto located = document.locate(projectPathKey()); located && located->node.stringValue()) {
    const std::string& written = *located->node.stringValue();
    if (const auto folder = MeaningPaths::normalize(written, homeDirectory_)) {
      for (const auto& other : neighbours.projects) {
        if (!unicode::canonicallyEqual(other.projectPath, *folder) || other.filePath == ownPath) continue;
        out.push_back(MeaningDiagnostic::make(
            located->valueMark(), projectPathKey(),
            MeaningDiagnostic::quoted(written) + " is also the project path of " + Diagnostic::displayPath(other.filePath, homeDirectory_),
            "keep one Project file per project folder; remove the other file, or change one of the two paths"));
      }
    }
  }
  if (const auto folderID = root_.projectID(ownPath)) {
    static const KeyPath idKey = KeyPath::keys({"project", "id"});
    if (const auto located = document.locate(idKey); located && located->node.stringValue()) {
      const std::string& id = *located->node.stringValue();
      if (!unicode::canonicallyEqual(id, *folderID)) {
        out.push_back(MeaningDiagnostic::make(
            located->valueMark(), idKey, MeaningDiagnostic::quoted(id) + " is not the name of the file's folder, " + MeaningDiagnostic::quoted(*folderID),
            "set project.id to " + *folderID + ", or move the file to projects/" + id + "/" +
                std::string(ConfigRoot::fileName)));
      }
    }
  }
  return out;
}

Diagnostic ConfigLoader::linkDiagnostic(const ConfigRoot::PathProblem& problem, const std::string& filePath) const {
  const std::string tail = " is a symbolic link; Nimbar does not follow links in its settings folder";
  if (problem.isFile) return Diagnostic(filePath, 1, 1, "", "the file" + tail, "replace the link with the real file");
  return Diagnostic(filePath, 1, 1, "", Diagnostic::displayPath(problem.path, homeDirectory_) + tail,
                    "replace the link with the real folder");
}

std::vector<Diagnostic> ConfigLoader::inFileOrder(std::vector<Diagnostic> diagnostics) {
  sortInFileOrder(diagnostics);
  return diagnostics;
}

std::string ConfigLoader::render(const std::vector<Diagnostic>& diagnostics, std::string_view homeDirectory) {
  std::string out;
  for (const auto& d : diagnostics) {
    if (!out.empty()) out += '\n';
    out += d.render(homeDirectory);
  }
  return out;
}

}  // namespace nimbar::config
