// fake-qemu: stands in for qemu-system-x86_64 in the driver's tests. It takes QEMU's command
// line, finds its QMP socket ("-chardev socket,id=qmp,fd=N") and speaks QMP on it the way the
// environment variable NIMBAR_FAKE_QEMU says:
//   normal      greets, answers qmp_capabilities, cont, stop and quit (SHUTDOWN, then exit 0)
//   silent      never greets
//   cont-error  answers cont with an error
//   stderr-exit writes a line to standard error and exits 1 before greeting
//   hang-quit   never answers quit and keeps running
//   poweroff    after cont: SHUTDOWN with guest true, then exit 0
//   crash       after cont: killed by SIGKILL
//   two-stops   after cont: GUEST_PANICKED, then SHUTDOWN with guest true, then exit 0
//   pause-fails answers stop with an error
//   stubborn    as normal, but keeps running when its QMP connection closes, as QEMU does
// With NIMBAR_FAKE_QEMU_FDS set, it first writes its open descriptor numbers there, one a line.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int qmp = -1;

void sendLine(const std::string& line) {
  const std::string out = line + "\r\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::write(qmp, out.data() + sent, out.size() - sent);
    if (n <= 0) std::_Exit(2);
    sent += static_cast<std::size_t>(n);
  }
}

std::string idOf(const std::string& line) {
  const auto at = line.find("\"id\":");
  if (at == std::string::npos) return "null";
  auto end = line.find_first_of(",}", at);
  return line.substr(at + 5, end - at - 5);
}

void answer(const std::string& id) { sendLine("{\"return\": {}, \"id\": " + id + "}"); }
void refuse(const std::string& id, const std::string& desc) {
  sendLine("{\"error\": {\"class\": \"GenericError\", \"desc\": \"" + desc + "\"}, \"id\": " + id + "}");
}
void event(const std::string& name, const std::string& data) {
  sendLine("{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"" + name + "\", \"data\": " + data + "}");
}

}  // namespace

int main(int argc, char** argv) {
  const char* modeText = std::getenv("NIMBAR_FAKE_QEMU");
  const std::string mode = modeText ? modeText : "normal";
  if (const char* fdsPath = std::getenv("NIMBAR_FAKE_QEMU_FDS")) {
    std::string list;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(dir);
      while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) list += std::to_string(fd) + "\n";
      }
      ::closedir(dir);
    }
    std::ofstream(fdsPath) << list;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string value = argv[i + 1];
    if (std::strcmp(argv[i], "-chardev") == 0 && value.rfind("socket,id=qmp,fd=", 0) == 0)
      qmp = std::atoi(value.c_str() + std::strlen("socket,id=qmp,fd="));
  }
  if (mode == "stderr-exit") {
    std::fprintf(stderr, "fake-qemu: warning: something first\nfake-qemu: could not open the root disk: Permission denied\n");
    return 1;
  }
  if (qmp < 0) return 64;
  if (mode != "silent") sendLine("{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 0, \"minor\": 2, \"major\": 7}}, \"capabilities\": []}}");

  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(qmp, buffer, sizeof buffer);
    if (n <= 0) {
      if (mode == "stubborn") {
        for (;;) ::pause();  // only a signal ends it
      }
      return 0;  // the daemon let go
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const std::string id = idOf(line);
      auto is = [&](const char* command) { return line.find(std::string("\"execute\":\"") + command + "\"") != std::string::npos; };
      if (mode == "silent") continue;
      if (is("qmp_capabilities")) {
        answer(id);
      } else if (is("cont")) {
        if (mode == "cont-error") {
          refuse(id, "fake: the machine cannot continue");
          continue;
        }
        answer(id);
        event("RESUME", "{}");
        if (mode == "poweroff") {
          event("SHUTDOWN", "{\"guest\": true, \"reason\": \"guest-shutdown\"}");
          return 0;
        }
        if (mode == "crash") ::raise(SIGKILL);
        if (mode == "two-stops") {
          event("GUEST_PANICKED", "{\"action\": \"pause\"}");
          event("SHUTDOWN", "{\"guest\": true, \"reason\": \"guest-shutdown\"}");
          return 0;
        }
      } else if (is("stop")) {
        if (mode == "pause-fails") {
          refuse(id, "fake: the machine cannot pause");
        } else {
          answer(id);
          event("STOP", "{}");
        }
      } else if (is("quit")) {
        if (mode == "hang-quit") continue;
        answer(id);
        event("SHUTDOWN", "{\"guest\": false, \"reason\": \"host-qmp-quit\"}");
        return 0;
      } else {
        sendLine("{\"error\": {\"class\": \"CommandNotFound\", \"desc\": \"The command was not found\"}, \"id\": " + id + "}");
      }
    }
  }
}
