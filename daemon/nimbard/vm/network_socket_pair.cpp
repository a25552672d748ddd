#include "daemon/nimbard/vm/network_socket_pair.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

[[noreturn]] void failWith(const std::string& verb, int error) {
  throw NimbarError(NimbarError::Code::internal, "Nimbar could not " + verb + ": " + std::strerror(error) + ".");
}

void setBuffer(int fd, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0)
    failWith(std::string("set the ") + (option == SO_SNDBUF ? "send" : "receive") + " buffer of the socket pair to " +
                 std::to_string(bytes) + " bytes",
             errno);
}

}  // namespace

NetworkSocketPair::NetworkSocketPair() {
  int ends[2];
  // Close-on-exec from the first moment: no child started meanwhile may inherit an end.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) failWith("create the socket pair", errno);
  UniqueFd vm(ends[0]);
  UniqueFd host(ends[1]);
  for (const int fd : {vm.get(), host.get()}) {
    setBuffer(fd, SO_SNDBUF, sendBufferBytes);
    setBuffer(fd, SO_RCVBUF, receiveBufferBytes);
  }
  vm_ = std::move(vm);
  host_ = std::move(host);
}

int NetworkSocketPair::vmEnd() const {
  std::lock_guard hold(lock_);
  return vm_.get();
}

int NetworkSocketPair::hostEnd() const {
  std::lock_guard hold(lock_);
  return host_.get();
}

int NetworkSocketPair::vmDescriptor() const {
  const int fd = vmEnd();
  if (fd < 0) throw NimbarError(NimbarError::Code::internal, "The VM end of the network socket pair is closed.");
  return fd;
}

void NetworkSocketPair::closeVMEnd() {
  std::lock_guard hold(lock_);
  vm_.reset();
}

void NetworkSocketPair::closeHostEnd() {
  std::lock_guard hold(lock_);
  host_.reset();
}

}  // namespace nimbar::daemon
