#include "kit/changes/file_diff.h"

#include "kit/changes/change_path_display.h"

namespace nimbar {

std::optional<NimbarError> FileDiffRequest::checkpointViolation() const {
  if (checkpoint == 0 || checkpoint == 1) return std::nullopt;
  return NimbarError(NimbarError::Code::invalidState, "A run has one checkpoint, number 1, and its live workspace, number 0.");
}

FileDiffReply::FileDiffReply(std::string path_, std::vector<DiffHunk> hunks_, bool binary_, bool truncated_,
                             std::optional<std::string> reason_, std::optional<std::string> baseHash_,
                             std::optional<std::string> headHash_, std::optional<std::int64_t> baseSize_,
                             std::optional<std::int64_t> headSize_)
    : path(std::move(path_)),
      displayPath(ChangePathDisplay::display(path)),
      hunks(std::move(hunks_)),
      binary(binary_),
      truncated(truncated_),
      reason(std::move(reason_)),
      baseHash(std::move(baseHash_)),
      headHash(std::move(headHash_)),
      baseSize(baseSize_),
      headSize(headSize_) {}

}  // namespace nimbar
