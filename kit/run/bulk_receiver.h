// Judges one whole agent-state transfer on the receiving side, frame by frame: each file header
// is followed by exactly its content, counts and totals stay within the limits, every path lies
// within a persist entry, no path comes twice or is both a file and another record's folder, and
// the end frame's totals match what came.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/bulk_frame.h"

namespace nimbar {

struct BulkResult {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t skipped = 0;
  bool operator==(const BulkResult&) const = default;
};

// Paths as byte strings, sorted so that "/" is lower than every other byte: each path is then
// followed directly by the paths below it ("a", "a/b", "a/b/c", "a-c", "ab").
namespace BulkPathOrder {

bool precedes(std::string_view a, std::string_view b) noexcept;
// True when `path` lies strictly below `folder`.
bool isBelow(std::string_view path, std::string_view folder) noexcept;
// The first path, in that order, that has another path below it; nothing when none has.
std::optional<std::string> fileAboveRecord(std::vector<std::string> paths);

}  // namespace BulkPathOrder

class BulkReceiver {
 public:
  struct Record {
    std::string path;
    std::int64_t mode = 0;
    std::int64_t size = 0;
    bool operator==(const Record&) const = default;
  };

  // Entries that are not "~/" plus a clean relative path are left out without a refusal.
  explicit BulkReceiver(std::span<const std::string> persistEntries);

  // Accepts the next frame or throws; after the first refusal every call throws it again.
  void take(const BulkFrame& frame);
  // Returns when the transfer ended with its end frame; else throws.
  void finish() const;

  const std::optional<Record>& current() const noexcept { return current_; }
  bool done() const noexcept { return done_; }
  bool aborted() const noexcept { return aborted_; }
  const BulkResult& result() const noexcept { return result_; }

 private:
  void step(const BulkFrame& frame);
  void closeRecord();

  std::vector<std::string> persist_;
  std::int64_t files_ = 0;
  std::int64_t total_ = 0;
  std::unordered_set<std::string> paths_;
  std::int64_t received_ = 0;
  std::exception_ptr failure_;  // the first refusal, thrown again as it was
  std::optional<Record> current_;
  bool done_ = false;
  bool aborted_ = false;
  BulkResult result_;
};

}  // namespace nimbar
