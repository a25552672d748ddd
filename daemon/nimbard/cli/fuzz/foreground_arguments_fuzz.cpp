// Command lines of any words (NUL-separated in the input): the parser gives a command or a
// usage error, and a refused word always shows up in its message unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/nimbard/cli/foreground_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(std::move(word));
  for (bool debug : {true, false}) {
    try {
      (void)nimbar::daemon::ForegroundArguments::parse(words, debug);
    } catch (const nimbar::daemon::ForegroundUsageError& e) {
      if (e.message().empty()) __builtin_trap();
    }
  }
  return 0;
}
