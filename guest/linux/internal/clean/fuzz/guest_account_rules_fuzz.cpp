// The passwd, group and sudoers line rules of the session check on arbitrary lines. The input
// is cut into lines; the first byte chooses which rule reads each line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guest/linux/internal/clean/cleaner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbar::guest::clean::AccountScan scan;
  bool passwdDone = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const char rule = line.front();
    line.remove_prefix(1);
    if (rule % 3 == 0 && !passwdDone) {
      (void)scan.passwdLine(line);
    } else if (rule % 3 == 1) {
      if (!passwdDone) (void)scan.afterPasswd();
      passwdDone = true;
      (void)scan.groupLine(line);
    } else {
      (void)nimbar::guest::clean::includesOutside(line);
      (void)nimbar::guest::clean::sudoersNamesAgent(line, scan.agentUid.value_or(""), scan.agentNames);
    }
  }
  return 0;
}
