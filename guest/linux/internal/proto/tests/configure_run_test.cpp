#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guest/linux/internal/proto/control.h"

namespace nimbar::guest::proto {
namespace {

// The run configuration's edge cases as the guest reads them: kit decodes and checks, the guest
// words the refusal.
TEST(GuestConfigureRun, RefusesWhatBreaksTheRunRulesInTheGuestsWords) {
  const std::string base = R"({"argv":ARGV,"caCertificate":"","environment":ENV,"filesystemMode":"isolated","guestUser":{"gid":1000,"home":"/home/dev","name":"dev","uid":1000},"homeFiles":HOME,"mountPath":"/work/app","persist":[],"runId":"run_1","shareTag":"share","type":"configureRun","vmLocalFolders":[],"workingFolder":WORK,"workspaceSubpath":"workspace"EXTRA})";
  struct C {
    std::string argv = R"(["claude"])", env = "{}", home = "[]", work = R"("/work/app")", extra = "", want;
  };
  std::vector<std::pair<std::string, C>> cases;
  auto add = [&](std::string n, std::string w, auto f) {
    C c;
    f(c);
    c.want = std::move(w);
    cases.push_back({n, c});
  };
  add("plain", "ok", [](C&) {});
  add("volumes empty", "refused a vsock message (configureRun): \"volumes\" is present but empty", [](C& c) { c.extra = R"(,"volumes":[])"; });
  add("volumes null", "refused a vsock message (configureRun): \"volumes\" is null, not a list", [](C& c) { c.extra = R"(,"volumes":null)"; });
  add("work src", "ok", [](C& c) { c.work = R"("/work/app/src")"; });
  add("work appx", "refused a vsock message (control, host to guest, configureRun): \"workingFolder\" is not the mount path or below it", [](C& c) { c.work = R"("/work/appx")"; });
  add("argv first empty", "refused a vsock message (control, host to guest, configureRun): \"argv\" is empty", [](C& c) { c.argv = R"(["", "x"])"; });
  add("argv second empty", "ok", [](C& c) { c.argv = R"(["x", ""])"; });
  add("argv none", "refused a vsock message (control, host to guest, configureRun): \"argv\" has no entry", [](C& c) { c.argv = R"([])"; });
  add("env digit", "refused a vsock message (control, host to guest, configureRun): \"environment\" holds a character it may not hold", [](C& c) { c.env = R"({"1A":"x"})"; });
  add("home mode 0755", "ok", [](C& c) { c.home = R"([{"data":"","mode":"0755","path":"a"}])"; });
  add("home mode 1755", "refused a vsock message (control, host to guest, configureRun): \"homeFiles\" has a mode that is not 4 octal digits starting with 0", [](C& c) { c.home = R"([{"data":"","mode":"1755","path":"a"}])"; });
  add("sys etcx", "refused a vsock message (control, host to guest, configureRun): a \"systemFiles\" path is not below /etc/", [](C& c) { c.extra = R"(,"systemFiles":[{"data":"","mode":"0644","path":"/etcx/y"}])"; });
  add("sys mode 0640", "refused a vsock message (control, host to guest, configureRun): a \"systemFiles\" mode is not 0644 or 0600", [](C& c) { c.extra = R"(,"systemFiles":[{"data":"","mode":"0640","path":"/etc/x"}])"; });
  add("sys nopad", "refused a vsock message (configureRun systemFiles): \"data\" is not canonical base64", [](C& c) { c.extra = R"(,"systemFiles":[{"data":"YQ","mode":"0644","path":"/etc/x"}])"; });
  add("vol sub 2", "refused a vsock message (control, host to guest, configureRun): \"volumes\" entry 1 has the sub-folder \"volumes/2\", not \"volumes/1\"", [](C& c) { c.extra = R"(,"volumes":[{"mountPath":"/data","subpath":"volumes/2"}])"; });
  add("vol opt", "refused a vsock message (control, host to guest, configureRun): a \"volumes\" mount path overlaps /opt, which the VM keeps for itself", [](C& c) { c.extra = R"(,"volumes":[{"mountPath":"/opt/tools","subpath":"volumes/1"}])"; });
  add("vol home", "refused a vsock message (control, host to guest, configureRun): a \"volumes\" mount path overlaps /home/dev, which the VM keeps for itself", [](C& c) { c.extra = R"(,"volumes":[{"mountPath":"/home","subpath":"volumes/1"}])"; });
  add("vol nested", "refused a vsock message (control, host to guest, configureRun): two \"volumes\" mount paths overlap", [](C& c) { c.extra = R"(,"volumes":[{"mountPath":"/data","subpath":"volumes/1"},{"mountPath":"/data/sub","subpath":"volumes/2"}])"; });
  add("ports twice", "refused a vsock message (control, host to guest, configureRun): \"forwardPorts\" names port 8080 twice", [](C& c) { c.extra = R"(,"forwardPorts":[8080,8080])"; });
  add("port 0", "refused a vsock message (control, host to guest, configureRun): \"forwardPorts\" is 0, outside 1 to 65535", [](C& c) { c.extra = R"(,"forwardPorts":[0])"; });
  add("ctx twice", "refused a vsock message (control, host to guest, configureRun): \"contextFiles\" names an id twice", [](C& c) { c.extra = R"(,"contextFiles":[{"base":"home","folder":false,"id":"a","path":"x"},{"base":"home","folder":false,"id":"a","path":"y"}])"; });
  add("ctx base", "refused a vsock message (configureRun contextFiles): \"base\" is \"root\", not one of home, workspace", [](C& c) { c.extra = R"(,"contextFiles":[{"base":"root","folder":false,"id":"a","path":"x"}])"; });
  for (auto& [n, c] : cases) {
    std::string s = base;
    auto rep = [&](std::string k, std::string v) { s.replace(s.find(k), k.size(), v); };
    rep("ARGV", c.argv); rep("ENV", c.env); rep("HOME", c.home); rep("WORK", c.work); rep("EXTRA", c.extra);
    auto r = decodeHostControl(s);
    EXPECT_EQ(r.ok() ? "ok" : r.error().text(), c.want) << n;
  }
}

}  // namespace
}  // namespace nimbar::guest::proto
