#include "daemon/nimbard/vm/qemu_command_line.h"

#include <cstdio>

#include "kit/foundation/nimbar_error.h"

namespace nimbar::daemon {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

[[noreturn]] void cannot(const std::string& what) {
  throw NimbarError(NimbarError::Code::internal, "The VM configuration cannot be given to QEMU: " + what + ".");
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

class Builder {
 public:
  explicit Builder(QemuLaunch& out) : out_(out) {}

  void add(std::initializer_list<std::string> words) {
    for (const auto& w : words) out_.arguments.push_back(w);
  }
  // The child number of a newly handed descriptor.
  int hand(int parentFd, std::string what) {
    if (parentFd < 0) cannot("the " + what + " has no descriptor");
    const int child = 3 + static_cast<int>(out_.descriptors.size());
    out_.descriptors.push_back({parentFd, child, std::move(what)});
    return child;
  }
  // An -add-fd of the descriptor; returns its /dev/fdset path.
  std::string fdset(int parentFd, std::string what) {
    const int child = hand(parentFd, std::move(what));
    const int set = ++sets_;
    add({"-add-fd", "fd=" + std::to_string(child) + ",set=" + std::to_string(set)});
    return "/dev/fdset/" + std::to_string(set);
  }

 private:
  QemuLaunch& out_;
  int sets_ = 0;
};

std::string uuidText(const std::vector<std::uint8_t>& id) {
  if (id.size() != 16) cannot("the machine identifier is not 16 bytes");
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    std::snprintf(pair, sizeof pair, "%02x", id[i]);
    out += pair;
  }
  return out;
}

int fdOf(const SharedFd& file, const std::string& what) {
  if (!file || !file->valid()) cannot("the " + what + " is not open");
  return file->get();
}

}  // namespace

std::string qemuOptionValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    out.push_back(c);
    if (c == ',') out.push_back(',');
  }
  return out;
}

QemuLaunch qemuLaunch(const VMConfiguration& c, const HostFacts& facts, const QemuChannels& channels) {
  QemuLaunch out;
  out.program = facts.qemuBinary;
  Builder b(out);
  const bool kvm = facts.accelerator == Accelerator::kvm;
  const bool virtiofs = facts.virtiofsd.has_value() && !c.directorySharingDevices.empty();
  const std::string memory = std::to_string(c.memorySize / kMiB) + "M";
  if (c.memorySize % kMiB != 0 || c.memorySize == 0) cannot("the memory size is not a whole number of MiB");
  if (c.cpuCount < 1) cannot("the CPU count is below 1");

  const auto* platform = std::get_if<GenericPlatform>(&c.platform);
  if (platform == nullptr) cannot("the platform is " + std::get<OtherDevice>(c.platform).typeName);
  if (platform->nestedVirtualization) cannot("nested virtualization is on");

  b.add({"-nodefaults", "-no-user-config", "-display", "none", "-S", "-no-reboot"});
  b.add({"-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"});
  b.add({"-machine", std::string("q35,accel=") + std::string(acceleratorName(facts.accelerator)) +
                         (virtiofs ? ",memory-backend=mem" : "")});
  // Nested virtualization stays off. TCG's "max" model cuts its extended CPUID leaves to
  // 0x80000001 once svm is off, and statically linked guest programs then abort at start.
  b.add({"-cpu", kvm ? "host,vmx=off,svm=off" : "max,vmx=off,svm=off,xlevel=0x80000008"});
  b.add({"-smp", std::to_string(c.cpuCount), "-m", memory, "-uuid", uuidText(platform->machineIdentifier)});
  if (virtiofs) b.add({"-object", "memory-backend-memfd,id=mem,size=" + memory + ",share=on"});
  b.add({"-chardev", "socket,id=qmp,fd=" + std::to_string(b.hand(channels.qmp, "QMP socket")), "-mon",
         "chardev=qmp,mode=control"});

  if (!c.bootLoader) cannot("the boot loader is missing");
  std::visit(Overload{[&](const EFIBootLoader& efi) {
                        if (!facts.firmware) cannot("the EFI firmware is not installed");
                        if (!efi.variableStore) cannot("the EFI boot loader has no variable store");
                        b.add({"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" +
                                             qemuOptionValue(facts.firmware->code.string())});
                        const auto vars = b.fdset(fdOf(efi.variableStore->file, "EFI variable store"),
                                                  "EFI variable store");
                        // QEMU opens a -drive read-only first unless told not to, and a
                        // descriptor set only hands out a descriptor of the asked access mode.
                        b.add({"-drive", "if=pflash,format=raw,unit=1,file=" + vars + ",auto-read-only=off"});
                      },
                      [&](const DirectKernelBoot& kernel) {
                        b.add({"-kernel", kernel.kernel.string()});
                        if (kernel.initrd) b.add({"-initrd", kernel.initrd->string()});
                        b.add({"-append", kernel.cmdline});
                      },
                      [&](const OtherDevice& other) { cannot("the boot loader is " + other.typeName); }},
             *c.bootLoader);

  for (std::size_t i = 0; i < c.memoryBalloonDevices.size(); ++i) {
    if (const auto* other = std::get_if<OtherDevice>(&c.memoryBalloonDevices[i])) cannot("a balloon is " + other->typeName);
    b.add({"-device", "virtio-balloon-pci,id=balloon" + std::to_string(i)});
  }

  for (std::size_t i = 0; i < c.storageDevices.size(); ++i) {
    const auto* block = std::get_if<VirtioBlockDevice>(&c.storageDevices[i]);
    if (block == nullptr) cannot("a storage device is " + std::get<OtherDevice>(c.storageDevices[i]).typeName);
    const auto* disk = std::get_if<DiskImageAttachment>(&block->attachment);
    if (disk == nullptr) cannot("a disk uses " + std::get<OtherDevice>(block->attachment).typeName);
    const std::string what = i == 0 ? "root disk" : "disk " + std::to_string(i);
    const auto file = b.fdset(fdOf(disk->file, what), what);
    const bool direct = disk->cachingMode == DiskCachingMode::uncached;
    const bool noFlush = disk->synchronizationMode == DiskSynchronizationMode::none;
    const std::string id = "disk" + std::to_string(i);
    // Errors are reported to the guest: QEMU's default pauses the VM on ENOSPC behind the
    // manager's back.
    b.add({"-drive", "if=none,id=" + id + ",format=raw,file=" + file + ",readonly=" + (disk->readOnly ? "on" : "off") +
                         ",auto-read-only=off" +
                         ",cache.direct=" + (direct ? "on" : "off") + ",cache.no-flush=" + (noFlush ? "on" : "off") +
                         ",werror=report,rerror=report",
           "-device", "virtio-blk-pci,drive=" + id});
  }

  if (virtiofs && channels.virtiofsSockets.size() != c.directorySharingDevices.size())
    cannot("each shared folder needs its virtiofsd socket");
  for (std::size_t i = 0; i < c.directorySharingDevices.size(); ++i) {
    const auto* fsDevice = std::get_if<VirtioFileSystemDevice>(&c.directorySharingDevices[i]);
    if (fsDevice == nullptr)
      cannot("a file system device is " + std::get<OtherDevice>(c.directorySharingDevices[i]).typeName);
    if (!fsDevice->share) cannot("the " + fsDevice->tag + " device has no share");
    const auto* folder = std::get_if<SingleDirectoryShare>(&*fsDevice->share);
    if (folder == nullptr) cannot("the " + fsDevice->tag + " device shares no folder");
    const std::string id = "fs" + std::to_string(i);
    const std::string tag = qemuOptionValue(fsDevice->tag);
    if (virtiofs) {
      const int child = b.hand(channels.virtiofsSockets[i], "virtiofsd socket");
      b.add({"-chardev", "socket,id=" + id + ",fd=" + std::to_string(child), "-device",
             "vhost-user-fs-pci,chardev=" + id + ",tag=" + tag});
    } else {
      // Passthrough: the host-side diff sees the guest's links and modes as they are.
      b.add({"-fsdev", "local,id=" + id + ",path=" + qemuOptionValue(folder->url.string()) + ",security_model=none" +
                           (folder->readOnly ? ",readonly=on" : ""),
             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + tag});
    }
  }

  for (std::size_t i = 0; i < c.networkDevices.size(); ++i) {
    const auto* net = std::get_if<VirtioNetworkDevice>(&c.networkDevices[i]);
    if (net == nullptr) cannot("a network device is " + std::get<OtherDevice>(c.networkDevices[i]).typeName);
    if (!net->attachment) cannot("a network device has no attachment");
    const auto* handle = std::get_if<FileHandleNetworkAttachment>(&*net->attachment);
    if (handle == nullptr) cannot("a network device uses " + std::get<OtherDevice>(*net->attachment).typeName);
    const std::string id = "net" + std::to_string(i);
    const int child = b.hand(handle->fd, "network socket");
    b.add({"-netdev", "dgram,id=" + id + ",local.type=fd,local.str=" + std::to_string(child), "-device",
           "virtio-net-pci,netdev=" + id + ",mac=" + net->macAddress.string()});
  }

  for (const auto& device : c.socketDevices) {
    if (const auto* other = std::get_if<OtherDevice>(&device)) cannot("a socket device is " + other->typeName);
    const int child = b.hand(channels.guestLink, "guest link socket");
    b.add({"-device", "virtio-serial-pci,id=guestlink-serial", "-chardev",
           "socket,id=guestlink-chardev,fd=" + std::to_string(child), "-device",
           "virtserialport,bus=guestlink-serial.0,chardev=guestlink-chardev,name=" + std::string(guestLinkPortName) +
               ",id=" + std::string(guestLinkPortID)});
  }

  for (std::size_t i = 0; i < c.entropyDevices.size(); ++i) {
    if (const auto* other = std::get_if<OtherDevice>(&c.entropyDevices[i])) cannot("an entropy device is " + other->typeName);
    const std::string id = "rng" + std::to_string(i);
    b.add({"-object", "rng-random,id=" + id + ",filename=/dev/urandom", "-device", "virtio-rng-pci,rng=" + id});
  }

  for (std::size_t i = 0; i < c.serialPorts.size(); ++i) {
    const auto* port = std::get_if<VirtioConsolePort>(&c.serialPorts[i]);
    if (port == nullptr) cannot("a serial port is " + std::get<OtherDevice>(c.serialPorts[i]).typeName);
    if (!port->attachment) cannot("the console port has no attachment");
    const auto* handle = std::get_if<FileHandleSerialAttachment>(&*port->attachment);
    if (handle == nullptr) cannot("the console port uses " + std::get<OtherDevice>(*port->attachment).typeName);
    if (handle->input && *handle->input != handle->output) cannot("the console reads from a second descriptor");
    const std::string n = std::to_string(i);
    const int child = b.hand(handle->output, "console socket");
    b.add({"-device", "virtio-serial-pci,id=console-serial" + n, "-chardev",
           "socket,id=console" + n + ",fd=" + std::to_string(child), "-device",
           "virtconsole,bus=console-serial" + n + ".0,chardev=console" + n + ",id=console-port" + n});
  }

  for (const auto* list : {&c.graphicsDevices, &c.keyboards, &c.pointingDevices, &c.audioDevices, &c.usbControllers,
                           &c.consoleDevices, &c.customVirtioDevices})
    if (!list->empty()) cannot("it has a " + list->front().typeName);
  return out;
}

}  // namespace nimbar::daemon
