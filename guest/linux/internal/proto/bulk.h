// Bulk channel and persisted home paths, guest side: kit's bulk frames and BulkReceiver with
// refusals as the guest's error values, and the persist list's relative paths.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/error.h"
#include "kit/run/bulk_frame.h"
#include "kit/run/bulk_receiver.h"

namespace nimbar::guest::proto {

// The relative paths of the entries that are "~/" plus a clean relative path, sorted bytewise;
// other entries are left out without a refusal.
std::vector<std::string> PersistPaths(std::span<const std::string> entries);

result::Result<BulkFrame> decodeBulkFrame(const Frame& frame);
// The complete frame, written only after its checks pass.
result::Result<std::string> marshalBulkFrame(const BulkFrame& frame);

// Judges one restore stream as it arrives: complete, consistent and below the persisted paths.
class BulkReceiver {
 public:
  explicit BulkReceiver(std::span<const std::string> persistEntries) : receiver_(persistEntries) {}
  // Takes the next frame; after a refusal every call gives it again.
  result::Status take(const BulkFrame& frame);
  // At the end of the stream: whether the transfer ended with its end frame.
  result::Status finish() const;
  const std::optional<nimbar::BulkReceiver::Record>& current() const noexcept { return receiver_.current(); }
  const BulkResult& result() const noexcept { return receiver_.result(); }
  bool aborted() const noexcept { return receiver_.aborted(); }

 private:
  nimbar::BulkReceiver receiver_;
};

}  // namespace nimbar::guest::proto
