#include "daemon/nimbard/foreground/build_log_tail.h"

#include <fstream>
#include <iterator>

#include "kit/foundation/identifiers.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

asio::awaitable<std::shared_ptr<BuildLogTail>> BuildLogTail::start(BuildLister list, BlobReader blobs,
                                                                   storage::DataFolder folder, DaemonOutput output) {
  std::optional<std::string> failure;
  std::vector<std::string> ids;
  try {
    ids = co_await list();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw NimbarError(NimbarError::Code::internal, "nimbard could not read the builds: " + *failure);
  co_return std::make_shared<BuildLogTail>(std::move(list), std::move(blobs), std::move(folder), std::move(output),
                                           std::set<std::string>(ids.begin(), ids.end()));
}

asio::awaitable<void> BuildLogTail::poll() {
  std::vector<std::string> ids;
  try {
    ids = co_await list_();
  } catch (const std::exception&) {
    co_return;  // the next poll reads again
  }
  std::optional<std::string> newest;
  for (auto& id : ids)
    if (!known_.contains(id) && (!newest || id > *newest)) newest = id;
  if (!newest) co_return;
  const auto build = BuildID::fromRawValue(*newest);
  if (!build) co_return;
  if (following_ != *newest) {
    following_ = *newest;
    offset_ = 0;
  }
  std::ifstream file(folder_.buildFolder(*build) / logFileName, std::ios::binary);
  if (!file) co_return;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || static_cast<std::int64_t>(bytes.size()) <= offset_) co_return;
  const std::string_view fresh = std::string_view(bytes).substr(static_cast<std::size_t>(offset_));
  const std::size_t lastLineFeed = fresh.rfind('\n');
  if (lastLineFeed == std::string_view::npos) co_return;  // a line still being written waits
  offset_ += static_cast<std::int64_t>(lastLineFeed + 1);
  output_.writeOutput(fresh.substr(0, lastLineFeed + 1));
}

void BuildLogTail::finish(const BuildReport& report) {
  if (following_ != report.buildId) {
    following_ = report.buildId;
    offset_ = 0;
  }
  std::optional<std::string> stored;
  if (report.logBlob) {
    try {
      stored = blobs_(*report.logBlob);
    } catch (const std::exception&) {
      stored.reset();
    }
  }
  if (!stored) {
    output_.printError("note: the log of build " + report.buildId + " was not stored.");
    return;
  }
  if (static_cast<std::int64_t>(stored->size()) > offset_) {
    output_.writeOutput(std::string_view(*stored).substr(static_cast<std::size_t>(offset_)));
    offset_ = static_cast<std::int64_t>(stored->size());
  }
}

}  // namespace nimbar::daemon
