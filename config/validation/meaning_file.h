// The frame every meaning check shares: what the pass knows beyond the file (MeaningContext), the
// file seen once with its kind, run blocks and image section (MeaningFile), and the one way a
// meaning check makes a Diagnostic and quotes values in its texts (MeaningDiagnostic).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config_node.h"
#include "config/model/key_path.h"
#include "config/validation/meaning_paths.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

struct BaseDefinition {
  std::string name;  // what an image section's `base` (or `from`) names
  std::string os;
  std::vector<std::string> users;
  bool operator==(const BaseDefinition&) const = default;
};

// A value: the file-system and boundary interfaces are shared, immutable or stateless.
struct MeaningContext {
  std::string homeDirectory;
  std::vector<std::string> projectPaths;
  std::vector<BaseDefinition> baseDefinitions;
  std::shared_ptr<const MeaningFileSystem> fileSystem;
  std::shared_ptr<const ShareBoundary> shareBoundary;

  // Without a boundary, one made from the home folder alone; without a file system, the local one.
  explicit MeaningContext(std::string home, std::vector<std::string> projects = {},
                          std::vector<BaseDefinition> bases = {},
                          std::shared_ptr<const MeaningFileSystem> files = nullptr,
                          std::shared_ptr<const ShareBoundary> boundary = nullptr);
};

class MeaningFile {
 public:
  struct RunBlock {
    KeyPath path;                     // `run` or `agents.<id>.run`
    ConfigNode node;                  // its mapping
    std::optional<KeyPath> fallback;  // `run`, for an agent block of a Project file with its own run
  };
  struct ImageSection {
    KeyPath path;         // `image`, or the root in a BaseImage file
    ConfigNode node;
    std::string baseKey;  // `base`, or `from` in a BaseImage file
  };

  MeaningFile(ConfigNode root, MeaningContext context);

  const ConfigNode& root() const noexcept { return root_; }
  const MeaningContext& context() const noexcept { return context_; }
  const std::string& kind() const noexcept { return kind_; }
  const std::vector<RunBlock>& runBlocks() const noexcept { return runBlocks_; }
  const std::optional<ImageSection>& image() const noexcept { return image_; }

  const RunBlock* runBlock(const KeyPath& path) const;
  // A Project file's `project.path`, normalised against the home folder.
  std::optional<std::string> ownProjectPath() const;

 private:
  ConfigNode root_;
  MeaningContext context_;
  std::string kind_;
  std::vector<RunBlock> runBlocks_;
  std::optional<ImageSection> image_;
};

// A problem of a single value: what is wrong and what to do.
struct MeaningProblem {
  std::string problem;
  std::string hint;
  bool operator==(const MeaningProblem&) const = default;
};

namespace MeaningDiagnostic {
// Always an error; the related line is that of `related` when given.
Diagnostic make(const SourceMark& at, const KeyPath& path, std::string problem, std::string hint,
                const std::optional<SourceMark>& related = std::nullopt,
                Diagnostic::KeyPathRole role = Diagnostic::KeyPathRole::label);
// The text between double quotes, unchanged.
std::string quoted(std::string_view text);
// Between double quotes with backslash escapes for backslash, both quotes, NUL, tab, line feed,
// carriage return (\0 \t \n \r) and other ASCII controls (\u{1F}); everything else unchanged.
std::string escaped(std::string_view text);
}  // namespace MeaningDiagnostic

// `base` joined with `relative`.
KeyPath joined(const KeyPath& base, const KeyPath& relative);

}  // namespace nimbar::config
