// The static key tables of the four settings file kinds. Each is built on first use, once per
// process (thread-safely), and never changes afterwards.
#pragma once

#include <vector>

#include "kit/config/config_key_info.h"
#include "kit/config/config_kind.h"

namespace nimbar {

class ConfigKeyTable {
 public:
  static const std::vector<ConfigKeyInfo>& keys(ConfigKind kind);

  static const std::vector<ConfigKeyInfo>& agent();      // 66 rows
  static const std::vector<ConfigKeyInfo>& baseImage();  // 15 rows
  static const std::vector<ConfigKeyInfo>& global();     // 106 rows
  static const std::vector<ConfigKeyInfo>& project();    // 157 rows
};

}  // namespace nimbar
