// How the image session driver starts the VM of an interactive image session and reaches the
// project folder, without knowing the VM manager: three interfaces, and the live host that starts
// the session VM through the daemon's one VM manager.
//
// The VM manager and the build VM objects are not in this tree yet. `VMManager`, `VMStartRequest`,
// `VMSinks` and `StartedVM` below are the least the host passes through, and the step that wraps a
// started VM into a session VM (a build VM driven through the manager, plus shells on its guest
// channels) is a seam, `SessionVMMaker`, that the image session code fills in.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/nimbard/vm/linux_vm_role.h"
#include "kit/foundation/identifiers.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/host_control_message.h"

namespace nimbar::daemon {

// A folder that passed the share checks and may be shared into a VM.
class VerifiedShareFolder {
 public:
  virtual ~VerifiedShareFolder() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Throws NimbarError when the folder no longer passes the checks.
  virtual void verify() const = 0;
};

struct VMStartRequest {
  LinuxVMRole role = LinuxVMRole::run;
  std::optional<std::string> imageId;
  std::filesystem::path sourceDisk;
  std::optional<std::string> buildId;
  std::uint64_t diskBytes = 0;
  std::optional<std::filesystem::path> seedDisk;
  bool rosetta = false;
  std::int64_t cpuCount = 0;
  std::uint64_t memoryBytes = 0;
  bool keepVM = false;
  std::optional<std::string> runId;
  std::optional<std::string> profile;
  std::shared_ptr<const VerifiedShareFolder> shareFolder;
};

// Where a started VM reports; passed on unread.
struct VMSinks {
  std::function<void(std::string line)> consoleLine;
  std::function<void()> waitingForMemory;
};

// What a started VM hands back; passed on unread.
struct StartedVM {
  VMID id;
  LinuxVMRole role = LinuxVMRole::run;
  std::filesystem::path folder;
  std::filesystem::path disk;
  std::filesystem::path consoleLog;
  std::optional<std::string> faultNote;
};

class VMManager {
 public:
  virtual ~VMManager() = default;
  // The VM once it runs; throws NimbarError when it cannot be started.
  virtual asio::awaitable<StartedVM> start(VMStartRequest request, VMSinks sinks) = 0;
};

// One guest byte stream, such as a shell.
class GuestConnection {
 public:
  virtual ~GuestConnection() = default;
  virtual asio::awaitable<std::string> read(std::size_t maxLength) = 0;  // throws NimbarError
  virtual asio::awaitable<void> write(std::string bytes) = 0;            // throws NimbarError
  virtual void close() = 0;
};

// How a build VM ended when it was powered off.
struct BuildVMStop {
  bool clean = false;
  std::optional<std::string> fault;
  bool operator==(const BuildVMStop&) const = default;
};

// A VM driven by the image build driver.
class BuildVMSession {
 public:
  virtual ~BuildVMSession() = default;
  virtual const VMID& vmID() const = 0;
  virtual const std::filesystem::path& disk() const = 0;
  // The next guest control message, or nothing once the stream has ended.
  virtual asio::awaitable<std::optional<GuestControlMessage>> inbound() = 0;
  virtual asio::awaitable<void> waitForHello() = 0;                     // throws NimbarError
  virtual asio::awaitable<void> send(HostControlMessage message) = 0;  // throws NimbarError
  virtual asio::awaitable<BuildVMStop> powerOff() = 0;
  virtual asio::awaitable<std::optional<std::string>> stop() = 0;
  virtual std::chrono::nanoseconds pausedTime() const = 0;
  virtual std::optional<std::string> eventProgress() const { return std::nullopt; }
  virtual void reconnectEvents() {}
  virtual std::optional<std::string> stopFault() const = 0;
};

class ImageSessionVM : public BuildVMSession {
 public:
  // A shell in the guest with the given terminal size; throws NimbarError.
  virtual asio::awaitable<std::unique_ptr<GuestConnection>> openShell(std::int64_t rows, std::int64_t columns) = 0;
};

class ImageSessionHost {
 public:
  virtual ~ImageSessionHost() = default;
  virtual asio::awaitable<std::shared_ptr<ImageSessionVM>> startSessionVM(VMStartRequest request, VMSinks sinks) = 0;
};

class ImageSessionWorkspace {
 public:
  virtual ~ImageSessionWorkspace() = default;
  virtual asio::awaitable<std::shared_ptr<const VerifiedShareFolder>> share(std::filesystem::path projectRoot) = 0;
  virtual asio::awaitable<void> copy(std::shared_ptr<const VerifiedShareFolder> folder, BuildID session,
                                     VMID vm) = 0;
  // Does nothing unless a workspace has something to give back.
  virtual void release(const VerifiedShareFolder&) noexcept {}
};

// Wraps a started VM into the session VM: a build VM over the manager and that VM, and shells on
// its guest channels.
using SessionVMMaker =
    std::function<std::shared_ptr<ImageSessionVM>(std::shared_ptr<VMManager> manager, StartedVM vm)>;

class VMManagerSessionHost final : public ImageSessionHost {
 public:
  VMManagerSessionHost(std::shared_ptr<VMManager> manager, SessionVMMaker makeSessionVM);

  // Refuses any role but imageSession before the manager is asked; the manager's failure passes
  // through unchanged.
  asio::awaitable<std::shared_ptr<ImageSessionVM>> startSessionVM(VMStartRequest request, VMSinks sinks) override;

  const std::shared_ptr<VMManager>& manager() const noexcept { return manager_; }

 private:
  std::shared_ptr<VMManager> manager_;
  SessionVMMaker makeSessionVM_;
};

}  // namespace nimbar::daemon
