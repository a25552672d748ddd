#include "kit/log/capturing_sink.h"

namespace nimbar::log {

void CapturingSink::write(const Record& record) noexcept {
  try {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  } catch (...) {
    // Out of memory while capturing: the test that reads the records will see the line missing.
  }
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(Level minimum)
    : sink_(std::make_shared<CapturingSink>()), previous_(setSink(sink_)), previousLevel_(setMinimumLevel(minimum)) {}

ScopedCapture::~ScopedCapture() {
  setMinimumLevel(previousLevel_);
  setSink(previous_);
}

}  // namespace nimbar::log
