// What sits behind a VM's network card: the attacher seam between the VM manager and the VM's
// network, and its simplest implementation, the drain, which reads, counts and drops every frame
// a VM without network sends, so the VM's side never fills up.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/nimbard/vm/linux_vm_role.h"
#include "daemon/nimbard/vm/network_socket_pair.h"
#include "kit/foundation/identifiers.h"

namespace nimbar::daemon {

class VMNetworkAttachment {
 public:
  virtual ~VMNetworkAttachment() = default;
  // Cannot fail.
  virtual asio::awaitable<void> detach() = 0;
};

class VMNetworkAttacher {
 public:
  virtual ~VMNetworkAttacher() = default;
  // Throws NimbarError.
  virtual asio::awaitable<std::shared_ptr<VMNetworkAttachment>> attach(std::shared_ptr<NetworkSocketPair> pair,
                                                                       const VMID& vm, LinuxVMRole role,
                                                                       const std::string& macAddress) = 0;
};

class NetworkDrain final : public VMNetworkAttachment {
 public:
  // Throws NimbarError internal "Nimbar could not prepare the VM's network socket pair." when the
  // host end is closed (the pair stays as it is).
  NetworkDrain(asio::any_io_executor executor, std::shared_ptr<NetworkSocketPair> pair);
  ~NetworkDrain() override;

  std::uint64_t drainedCount() const;
  // Stops reading after the current pass and closes the pair's host end, from the drain's strand.
  asio::awaitable<void> detach() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class DrainingNetworkAttacher final : public VMNetworkAttacher {
 public:
  explicit DrainingNetworkAttacher(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::awaitable<std::shared_ptr<VMNetworkAttachment>> attach(std::shared_ptr<NetworkSocketPair> pair, const VMID& vm,
                                                               LinuxVMRole role, const std::string& macAddress) override;

 private:
  asio::any_io_executor executor_;
};

}  // namespace nimbar::daemon
