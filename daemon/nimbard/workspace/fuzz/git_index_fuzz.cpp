// Any bytes as a git index: a list of entries within the reader's caps, or one sentence that
// begins "The git index". Both hash sizes are tried without the trailer test too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/nimbard/workspace/git_index_reader.h"

using namespace nimbar::daemon;

namespace {

void check(const GitIndexResult& result) {
  if (const auto* no = std::get_if<GitIndexNotListed>(&result)) {
    if (no->reason.rfind(GitIndexReader::notListedPrefix, 0) != 0) std::abort();
    return;
  }
  const auto& entries = std::get<std::vector<GitIndexEntry>>(result);
  if (static_cast<std::int64_t>(entries.size()) > GitIndexReader::maxEntries) std::abort();
  for (const GitIndexEntry& e : entries) {
    if (e.path.empty()) std::abort();
    const std::uint32_t type = e.mode & 0xF000;
    if (type != 0x8000 && type != 0xA000 && type != 0xE000) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(GitIndexReader::parse(bytes));
  check(GitIndexReader::parseUnchecked(bytes, 20));
  check(GitIndexReader::parseUnchecked(bytes, 32));
  return 0;
}
