// A sink that keeps every record, for tests that check what was logged.
#pragma once

#include <mutex>
#include <vector>

#include "kit/log/logger.h"

namespace nimbar::log {

class CapturingSink : public Sink {
 public:
  void write(const Record& record) noexcept override;
  std::vector<Record> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CapturingSink (and a minimum level) for the life of the object, then puts the
// previous sink and level back.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level minimum = Level::debug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const { return sink_->records(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previousLevel_;
};

}  // namespace nimbar::log
