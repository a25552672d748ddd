#include "kit/run/bulk_receiver.h"

#include <algorithm>
#include <utility>

#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_json.h"
#include "kit/vocab/persist_entry.h"

namespace nimbar {

namespace BulkPathOrder {

bool precedes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool isBelow(std::string_view path, std::string_view folder) noexcept {
  return folder.size() < path.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> fileAboveRecord(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(), precedes);
  for (std::size_t i = 1; i < paths.size(); ++i)
    if (isBelow(paths[i], paths[i - 1])) return std::move(paths[i - 1]);
  return std::nullopt;
}

}  // namespace BulkPathOrder

namespace {

[[noreturn]] void refuse(const std::string& detail) { throw GuestWireError::message(BulkFrame::context, detail); }

}  // namespace

BulkReceiver::BulkReceiver(std::span<const std::string> persistEntries) {
  for (const auto& entry : persistEntries)
    if (auto rel = PersistEntry::relative(entry)) persist_.push_back(std::move(*rel));
}

void BulkReceiver::take(const BulkFrame& frame) {
  if (failure_) std::rethrow_exception(failure_);
  try {
    step(frame);
  } catch (const NimbarError&) {
    failure_ = std::current_exception();
    throw;
  }
}

void BulkReceiver::closeRecord() {
  if (current_ && received_ == current_->size) current_.reset();
}

// Every test comes before any change, so a refused frame leaves the counts as they were.
void BulkReceiver::step(const BulkFrame& frame) {
  if (done_ || aborted_) refuse("a frame after the end of the stream");
  frame.validate();
  if (const auto* file = std::get_if<BulkFrame::File>(&frame.value())) {
    if (current_) refuse("a file frame before the data of " + WireJSON::quoted(current_->path) + " was complete");
    if (files_ + 1 > BulkLimits::files) refuse("more than " + std::to_string(BulkLimits::files) + " files");
    if (total_ + file->size > BulkLimits::totalBytes)
      refuse("more than " + std::to_string(BulkLimits::totalBytes) + " bytes together");
    const std::string& p = file->path;
    if (std::none_of(persist_.begin(), persist_.end(), [&](const std::string& e) { return PersistEntry::isAtOrBelow(p, e); }))
      refuse("a record that is not below a persist entry");
    if (paths_.contains(p)) refuse("a path that was sent before");
    for (std::size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1))
      if (paths_.contains(p.substr(0, i))) refuse("a record below a file that was sent before");
    paths_.insert(p);
    ++files_;
    total_ += file->size;
    current_ = Record{p, file->mode, file->size};
    received_ = 0;
    closeRecord();
  } else if (const auto* data = std::get_if<BulkFrame::Data>(&frame.value())) {
    if (!current_) refuse("a data frame outside a record");
    const auto count = static_cast<std::int64_t>(data->bytes.size());
    if (received_ + count > current_->size) refuse("more data than the size of " + WireJSON::quoted(current_->path));
    received_ += count;
    closeRecord();
  } else if (const auto* end = std::get_if<BulkFrame::End>(&frame.value())) {
    if (current_) refuse("the end frame before the data of " + WireJSON::quoted(current_->path) + " was complete");
    if (end->files != files_ || end->bytes != total_)
      refuse("the end frame names " + std::to_string(end->files) + " files and " + std::to_string(end->bytes) +
             " bytes; " + std::to_string(files_) + " and " + std::to_string(total_) + " came");
    if (auto x = BulkPathOrder::fileAboveRecord(std::vector<std::string>(paths_.begin(), paths_.end())))
      refuse("the file " + WireJSON::quoted(*x) + " is also the folder of another record");
    done_ = true;
    result_ = BulkResult{files_, total_, end->skipped};
  } else {
    aborted_ = true;
  }
}

void BulkReceiver::finish() const {
  if (failure_) std::rethrow_exception(failure_);
  if (aborted_) refuse("the sender gave up the transfer");
  if (done_) return;
  refuse("the stream ended before its end frame");
}

}  // namespace nimbar
