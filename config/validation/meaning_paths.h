// Paths as the meaning checks see them: a lexical normal form ("~", ".", "..", repeated slashes),
// whole-part containment, the one question asked of the file system (what stands at a path), and
// the share boundary, which decides from a path's text alone which folders a project may never
// share with a VM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::config {

namespace MeaningPaths {
// "~" and "~/..." expanded against `homeDirectory`, "." and ".." resolved, empty parts dropped;
// none for a path that is not absolute afterwards. Links are not resolved.
std::optional<std::string> normalize(std::string_view path, std::string_view homeDirectory);
// The path is the folder or lies below it; "/" contains everything. Texts compare as
// canonically equivalent Unicode.
bool isInside(std::string_view path, std::string_view folder);
}  // namespace MeaningPaths

enum class FileItemKind : std::uint8_t { missing, directory, other };

class MeaningFileSystem {
 public:
  virtual ~MeaningFileSystem() = default;
  virtual FileItemKind itemKind(std::string_view path) const = 0;
};

// stat() with links followed: a folder is `directory`, any other item `other`, and any failure,
// as well as a path holding a NUL byte (which stat would cut short), `missing`.
class LocalMeaningFileSystem final : public MeaningFileSystem {
 public:
  FileItemKind itemKind(std::string_view path) const override;
};

struct ShareBoundaryRefusal {
  std::string problem;  // follows the path: "is the home folder"
  std::string hint;
  bool operator==(const ShareBoundaryRefusal&) const = default;
};

class ShareBoundary {
 public:
  virtual ~ShareBoundary() = default;
  // None when the folder (a normalised absolute path) may be shared.
  virtual std::optional<ShareBoundaryRefusal> refusal(std::string_view root) const = 0;
};

// Refuses the root folder, the home folder, the settings folder and the data folder and anything
// that contains them, the folders of mounted volumes and each volume's root, and the system
// folders of platform/host. Judged on text only, at validation time.
class LexicalShareBoundary final : public ShareBoundary {
 public:
  // `dataDirectory` is the settings folder (default "~/" + the settings folder name);
  // `storageRoot` the data folder that `storage.root` names (default: the built-in one).
  explicit LexicalShareBoundary(std::string_view homeDirectory,
                                std::optional<std::string> dataDirectory = std::nullopt,
                                std::optional<std::string> storageRoot = std::nullopt, bool ignoresCase = false);

  std::optional<ShareBoundaryRefusal> refusal(std::string_view root) const override;

  const std::string& homeDirectory() const noexcept { return homeDirectory_; }
  const std::string& dataDirectory() const noexcept { return dataDirectory_; }
  const std::optional<std::string>& storageRoot() const noexcept { return storageRoot_; }
  bool ignoresCase() const noexcept { return ignoresCase_; }

  // `storage.root` of the built-in defaults, when it is a text.
  static const std::optional<std::string>& defaultStorageRoot();

 private:
  std::string key(std::string_view path) const;

  std::string homeDirectory_;
  std::string dataDirectory_;
  std::optional<std::string> storageRoot_;
  bool ignoresCase_;
};

}  // namespace nimbar::config
