// What run deletion and the disk meter need of the blob store: where a blob's file lies and how it
// is removed. The blob store provides it; tests give a plain one over the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbar::storage {

class Connection;

class BlobFiles {
 public:
  virtual ~BlobFiles() = default;
  // The file of the blob with this SHA-256 hex hash; none for a text that is no blob hash.
  virtual std::optional<std::filesystem::path> path(std::string_view hash) const = 0;
  // Unlinks the blob's file: true when one was removed, false when there was none. Throws
  // NimbarError for any other failure.
  virtual bool remove(std::string_view hash) const = 0;
};

// True when no blob_refs row names the hash and no image build keeps it as its log.
bool isUnreferencedBlob(Connection& c, std::string_view hash);

}  // namespace nimbar::storage
