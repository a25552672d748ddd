// The datagram socketpair behind a VM's one network card: one Ethernet frame per datagram. The VM
// end goes to QEMU (-netdev dgram); the host end to whoever carries the VM's traffic (a gateway,
// or the drain). Each end is owned here and closed exactly once, from any thread.
#pragma once

#include <mutex>

#include "kit/io/unique_fd.h"

namespace nimbar::daemon {

class NetworkSocketPair {
 public:
  static constexpr int sendBufferBytes = 1 << 20;
  static constexpr int receiveBufferBytes = 4 << 20;

  // Throws NimbarError internal "Nimbar could not <verb>: <reason>."; nothing stays open then.
  NetworkSocketPair();
  NetworkSocketPair(const NetworkSocketPair&) = delete;
  NetworkSocketPair& operator=(const NetworkSocketPair&) = delete;

  // -1 once closed. A number read here stays valid only until its end is closed.
  int vmEnd() const;
  int hostEnd() const;
  // Throws NimbarError internal "The VM end of the network socket pair is closed.".
  int vmDescriptor() const;
  void closeVMEnd();
  void closeHostEnd();

 private:
  mutable std::mutex lock_;
  UniqueFd vm_;
  UniqueFd host_;
};

}  // namespace nimbar::daemon
