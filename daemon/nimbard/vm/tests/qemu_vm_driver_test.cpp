// The QEMU driver against fake-qemu, a scripted QEMU that speaks QMP: start, its failures, the
// forced stop and the stop reports; and, where QEMU is installed, the real thing.
#include "daemon/nimbard/vm/qemu_vm_driver.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "daemon/nimbard/vm/linux_config.h"
#include "daemon/nimbard/vm/stop_signal.h"
#include "daemon/nimbard/vm/tests/vm_fixture.h"
#include "kit/foundation/nimbar_error.h"
#include "platform/process/spawn.h"

#include <nlohmann/json.hpp>

namespace nimbar::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<pid_t> ourChildren() {
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

// Open descriptors but the listing's own.
std::set<int> ourDescriptors() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    const auto target = fs::read_symlink(e.path(), gone);
    if (!gone && target.string().find("/fd") == std::string::npos) out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

class QemuDriver : public testing::VMFolder {
 protected:
  asio::io_context io;
  asio::posix::stream_descriptor warmUp{io};  // the reactor's descriptors exist from here on
  StopSignal stopped;
  std::mutex lock;
  int reports = 0;

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = 20s) {
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out");
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return result.get();
  }
  std::string failureOf(asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const NimbarError& e) {
      return e.message();
    }
    return "succeeded";
  }
  // Runs the loop until the driver has reported a stop (or the time is up).
  std::optional<VMDriverStop> reported() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stopped.value() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return stopped.value();
  }
  // Lets the loop finish what is pending (collections, closings).
  void settle() {
    io.restart();
    io.run_for(100ms);
  }

  std::shared_ptr<QemuVMDriver> driver(const char* mode, QemuDriverOptions options = {}) {
    ::setenv("NIMBAR_FAKE_QEMU", mode, 1);
    facts_.qemuBinary = FAKE_QEMU;
    if (options.answerLimit == 10'000ms) options.answerLimit = 2s;
    options.runtimeFolder = dir_;
    const auto made = LinuxConfig(facts_).make(request());
    return QemuVMDriver::make(
        io.get_executor(), facts_, made,
        [this](const VMDriverStop& stop) {
          {
            std::lock_guard hold(lock);
            ++reports;
          }
          stopped.set(stop);
        },
        {}, options);
  }
};

TEST_F(QemuDriver, FakeQemuTable) {
  struct Row {
    const char* mode;
    std::string startFailure;  // empty: starts
    std::optional<VMDriverStop> stop;  // reported without a stop() call
  };
  const Row rows[] = {
      {"silent", "The VM could not start: QEMU did not answer within 2 seconds.", std::nullopt},
      {"cont-error", "The VM could not start: fake: the machine cannot continue", std::nullopt},
      {"stderr-exit", "The VM could not start: fake-qemu: could not open the root disk: Permission denied", std::nullopt},
      {"poweroff", "", VMDriverStop::guestStopped()},
      {"crash", "", VMDriverStop::error("QEMU ended with status 137.")},
      {"two-stops", "", VMDriverStop::error("The guest kernel panicked.")},
  };
  const auto before = ourDescriptors();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    stopped = StopSignal();
    reports = 0;
    {
      auto d = driver(row.mode);
      EXPECT_EQ(failureOf(d->start()), row.startFailure.empty() ? "succeeded" : row.startFailure);
      EXPECT_TRUE(ourChildren().empty() || row.startFailure.empty());
      if (row.stop) {
        EXPECT_EQ(reported(), row.stop);
        run(d->stop());  // after the report: nothing more is reported
      }
    }
    settle();
    EXPECT_EQ(reports, row.stop ? 1 : 0);
    EXPECT_TRUE(ourChildren().empty());
    fs::remove(dir_ / "efi.vars");
  }
  EXPECT_EQ(ourDescriptors(), before);
}

TEST_F(QemuDriver, StopQuitsOrKillsAndReportsForcedOnceCollected) {
  for (const char* mode : {"normal", "hang-quit"}) {
    SCOPED_TRACE(mode);
    stopped = StopSignal();
    reports = 0;
    QemuDriverOptions options;
    options.quitLimit = 200ms;
    auto d = driver(mode, options);
    run(d->start());
    run(d->pause());
    run(d->resume());
    run(d->stop());
    EXPECT_EQ(stopped.value(), VMDriverStop::forced());
    EXPECT_TRUE(ourChildren().empty());  // collected before the report
    run(d->stop());
    EXPECT_EQ(reports, 1);
    d.reset();
    settle();
    fs::remove(dir_ / "efi.vars");
  }
}

TEST_F(QemuDriver, APauseQemuRefusesFailsWithItsReason) {
  auto d = driver("pause-fails");
  run(d->start());
  EXPECT_EQ(failureOf(d->pause()), "The VM could not pause: fake: the machine cannot pause");
  run(d->stop());
  EXPECT_EQ(stopped.value(), VMDriverStop::forced());
  EXPECT_FALSE(fs::exists(dir_ / ("qemu-" + std::string(32, 'x') + ".pid")));
}

TEST_F(QemuDriver, AStopDuringTheStartKillsQemuAndFailsTheStart) {
  QemuDriverOptions options;
  options.answerLimit = 20s;
  auto d = driver("silent", options);
  auto starting = asio::co_spawn(io, d->start(), asio::use_future);
  // The start is waiting for the greeting once QEMU runs.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ourChildren().empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  run(d->stop());
  while (starting.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  try {
    starting.get();
    ADD_FAILURE() << "started";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The VM could not start: the VM was stopped.");
  }
  EXPECT_EQ(stopped.value(), VMDriverStop::forced());
  EXPECT_TRUE(ourChildren().empty());
}

TEST_F(QemuDriver, QemuGetsExactlyItsHandedDescriptorsAndAPidFile) {
  ::setenv("NIMBAR_FAKE_QEMU_FDS", (dir_ / "fds").c_str(), 1);
  auto d = driver("normal");
  EXPECT_TRUE(ourChildren().empty());  // made, nothing spawned
  run(d->start());
  ::unsetenv("NIMBAR_FAKE_QEMU_FDS");
  std::set<int> expected{0, 1, 2};
  for (const auto& handed : d->launch().descriptors) expected.insert(handed.childFd);
  std::ifstream fds(dir_ / "fds");
  std::set<int> got;
  for (int fd; fds >> fd;) got.insert(fd);
  EXPECT_EQ(got, expected);
  std::size_t pidFiles = 0;
  for (const auto& e : fs::directory_iterator(dir_)) pidFiles += e.path().extension() == ".pid" ? 1 : 0;
  EXPECT_EQ(pidFiles, 1u);
  run(d->stop());
  d.reset();
  settle();
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".pid");
}

// A daemon that dies, even by SIGKILL, takes its QEMU with it.
TEST_F(QemuDriver, QemuDiesWithTheProcessThatOwnsTheDriver) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  UniqueFd inRead(input[0]), inWrite(input[1]), outRead(output[0]), outWrite(output[1]);
  platform::SpawnRequest r;
  r.program = DRIVER_OWNER;
  r.arguments = {"driver_owner", FAKE_QEMU, dir_.string()};
  r.environment = std::map<std::string, std::string>{{"NIMBAR_FAKE_QEMU", "stubborn"}, {"PATH", "/usr/bin:/bin"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) (*r.environment)["ASAN_OPTIONS"] = asan;
  r.descriptors = {{inRead.get(), 0}, {outWrite.get(), 1}};
  auto owner = platform::spawnProcess(r);
  inRead.reset();
  outWrite.reset();
  std::string line;
  char c = 0;
  while (::read(outRead.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line, "ready");
  pid_t qemu = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().extension() == ".pid") std::ifstream(e.path()) >> qemu;
  ASSERT_GT(qemu, 0);
  UniqueFd qemuFd(platform::pidfdOpen(qemu));
  ASSERT_TRUE(qemuFd.valid());
  EXPECT_TRUE(owner.signal(SIGKILL));
  EXPECT_EQ(owner.waitUntil(std::chrono::steady_clock::now() + 10s), 128 + SIGKILL);
  pollfd ended{qemuFd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
}

TEST_F(QemuDriver, NoGuestLinkPortNoDriver) {
  auto made = LinuxConfig(facts_).make(request());
  made.configuration.socketDevices.clear();
  try {
    QemuVMDriver::make(io.get_executor(), facts_, made, [](const VMDriverStop&) { ADD_FAILURE(); }, {});
    ADD_FAILURE() << "made";
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.message(), "The VM has no virtio socket device.");
  }
}

// Real QEMU, where it is installed: the arguments LinuxConfig::make gives start a machine with
// every device of each role, and the test image boots, pauses, resumes and powers off.
class RealQemu : public QemuDriver {
 protected:
  void SetUp() override {
    QemuDriver::SetUp();
    if (!fs::exists("/usr/bin/qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/setup)";
    real_ = HostFacts::probe();
    real_.accelerator = Accelerator::tcg;  // KVM may be there but unable to boot in a container
    if (!real_.firmware) GTEST_SKIP() << "QEMU's EFI firmware (ovmf) is not installed (scripts/setup)";
  }
  std::shared_ptr<QemuVMDriver> realDriver(const LinuxVMConfiguration& made) {
    return QemuVMDriver::make(io.get_executor(), real_, made, [this](const VMDriverStop& stop) { stopped.set(stop); },
                              {}, QemuDriverOptions{20s, 3s, dir_});
  }
  nlohmann::json query(QemuVMDriver& d, const char* command) { return nlohmann::json::parse(run(d.query(command))); }
  HostFacts real_;
};

TEST_F(RealQemu, EachRoleStartsWithAllItsDevices) {
  for (const auto role : {LinuxVMRole::run, LinuxVMRole::goldenBuild, LinuxVMRole::baseBuild, LinuxVMRole::imageSession}) {
    SCOPED_TRACE(std::string(rawValue(role)));
    stopped = StopSignal();
    auto r = request(role);
    r.memorySize = std::uint64_t{256} << 20;
    if (mayShare(role)) r.sharedFolder = dir_ / "share";
    auto d = realDriver(LinuxConfig(real_).make(r));
    run(d->start());

    std::size_t disks = 0, readOnlyDisks = 0;
    for (const auto& block : query(*d, "query-block")) {
      if (!block.contains("inserted") || block.value("device", "").rfind("pflash", 0) == 0) continue;
      if (block.value("qdev", "").find("virtio") == std::string::npos) continue;
      ++disks;
      if (block["inserted"].value("ro", false)) ++readOnlyDisks;
    }
    EXPECT_EQ(disks, role == LinuxVMRole::baseBuild ? 2u : 1u);
    EXPECT_EQ(readOnlyDisks, role == LinuxVMRole::baseBuild ? 1u : 0u);

    std::multiset<std::string> devices;
    for (const auto& bus : query(*d, "query-pci"))
      for (const auto& device : bus["devices"]) {
        std::function<void(const nlohmann::json&)> add = [&](const nlohmann::json& dev) {
          if (dev["id"].value("vendor", 0) == 0x1af4) devices.insert(dev.value("qdev_id", std::string()) + "#" + std::to_string(dev["id"].value("device", 0)));
          if (dev.contains("pci_bridge") && dev["pci_bridge"].contains("devices"))
            for (const auto& inner : dev["pci_bridge"]["devices"]) add(inner);
        };
        add(device);
      }
    std::string all;
    for (const auto& d2 : devices) all += d2 + " ";
    // Transitional virtio ids: 0x1000 net, 0x1001 block, 0x1002 balloon, 0x1003 serial (console
    // and guest link, each on its own controller), 0x1005 rng, 0x1009 9p.
    auto count = [&](int id) {
      std::size_t n = 0;
      for (const auto& d2 : devices) n += d2.ends_with("#" + std::to_string(id)) ? 1 : 0;
      return n;
    };
    EXPECT_EQ(count(0x1000), 1u) << all;
    EXPECT_EQ(count(0x1001), role == LinuxVMRole::baseBuild ? 2u : 1u) << all;
    EXPECT_EQ(count(0x1003), 2u) << all;
    EXPECT_EQ(count(0x1005), 1u) << all;
    EXPECT_EQ(count(0x1002), 1u) << all;
    EXPECT_EQ(count(0x1009), mayShare(role) ? 1u : 0u) << all;

    std::set<std::string> chardevs;
    for (const auto& c : query(*d, "query-chardev")) chardevs.insert(c.value("label", ""));
    EXPECT_TRUE(chardevs.count("qmp")) << query(*d, "query-chardev").dump();
    EXPECT_TRUE(chardevs.count("guestlink-chardev")) << query(*d, "query-chardev").dump();

    run(d->stop());
    EXPECT_EQ(stopped.value(), VMDriverStop::forced());
    d.reset();
    settle();
    fs::remove(dir_ / "efi.vars");
  }
  EXPECT_TRUE(ourChildren().empty());
}

TEST_F(RealQemu, TheTestImageBootsPausesResumesAndPowersOff) {
  const char* image = std::getenv("NIMBAR_VM_TEST_IMAGE");
  if (image == nullptr || !fs::exists(fs::path(image) / "kernel") || !fs::exists(fs::path(image) / "initramfs"))
    GTEST_SKIP() << "no test VM image: scripts/test builds it with scripts/vm-test-image";
  auto r = request();
  r.memorySize = std::uint64_t{256} << 20;
  auto made = LinuxConfig(real_).make(r);
  // QEMU's own loader boots the kernel straight away, far faster than the firmware under TCG.
  made.configuration.bootLoader = DirectKernelBoot{fs::path(image) / "kernel", fs::path(image) / "initramfs",
                                                   "console=hvc0 quiet nimbar.test=poweroff"};
  auto d = realDriver(made);
  run(d->start());
  run(d->pause());
  EXPECT_EQ(query(*d, "query-status").value("status", ""), "paused");
  run(d->resume());
  EXPECT_EQ(query(*d, "query-status").value("status", ""), "running");
  // The guest's console comes through the console socket, line by line.
  std::string console;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (console.find("nimbar-test-vm: powering off") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(consolePeer_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) console.append(buffer, static_cast<std::size_t>(n));
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_NE(console.find("nimbar-test-vm: up"), std::string::npos) << console;
  EXPECT_EQ(reported(), VMDriverStop::guestStopped());
}

}  // namespace
}  // namespace nimbar::daemon
