// Whether names in a folder ignore letter case: a folder with the ext4/f2fs case-folding flag,
// or a folder on a vfat, exfat or NTFS volume. Asked per folder (case folding is a folder flag on
// Linux, not a volume property); any failure answers false (names treated as case-sensitive).
#pragma once

#include <string>

namespace nimbar::platform {

class NameCase {
 public:
  virtual ~NameCase() = default;
  virtual bool namesIgnoreCase(const std::string& path) const = 0;
};

class LiveNameCase final : public NameCase {
 public:
  bool namesIgnoreCase(const std::string& path) const override;
};

// A fixed answer, for tests.
class FakeNameCase final : public NameCase {
 public:
  explicit FakeNameCase(bool ignoresCase) : ignoresCase_(ignoresCase) {}
  bool namesIgnoreCase(const std::string&) const override { return ignoresCase_; }

 private:
  bool ignoresCase_;
};

}  // namespace nimbar::platform
