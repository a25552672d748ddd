// Feeds arbitrary bytes, in arbitrary pieces and with descriptors, to the frame reader and the
// message decoder: they must refuse or accept without crashing, and every descriptor handed in
// must be closed once the decoder and the messages are gone (checked after each input).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kit/ipc/frame.h"
#include "kit/ipc/ipc_error.h"
#include "kit/ipc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::ipc;
  if (size < 1) return 0;
  // The first byte splits the rest into pieces and says how many descriptors come with the first.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t fdCount = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<int> opened;
  {
    FrameDecoder decoder;
    try {
      bool first = true;
      while (!rest.empty()) {
        std::vector<nimbar::UniqueFd> fds;
        if (first) {
          for (std::size_t i = 0; i < fdCount; ++i) {
            fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            opened.push_back(fds.back().get());
          }
          first = false;
        }
        const auto n = std::min(piece, rest.size());
        decoder.feed(rest.substr(0, n), std::move(fds));
        rest.remove_prefix(n);
        while (auto frame = decoder.next()) {
          try {
            Message m = decodeMessage(std::move(*frame));
            (void)encodeMessage(m);
          } catch (const IpcError&) {
          }
        }
      }
    } catch (const IpcError&) {
    }
  }
  // Nothing else opens descriptors meanwhile, so a number still open is one that leaked.
  for (int fd : opened) {
    if (::fcntl(fd, F_GETFD) != -1) __builtin_trap();
  }
  return 0;
}
