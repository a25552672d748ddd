#include "guest/linux/cmd/nimbar-guest/wiring.h"

#include <memory>

#include "guest/linux/internal/clean/cleaner.h"
#include "guest/linux/internal/disk/grow.h"
#include "guest/linux/internal/manifest/collector.h"
#include "guest/linux/internal/provision/ca.h"
#include "guest/linux/internal/provision/command.h"
#include "guest/linux/internal/provision/network.h"
#include "guest/linux/internal/rosetta/setup.h"

namespace nimbar::guest::cmd {
namespace {

// In a test instance: says what it would run and runs nothing.
class LoggedRunner final : public provision::CommandRunner {
 public:
  explicit LoggedRunner(Console& console) : console_(console) {}
  result::Result<std::string> Run(const task::Context&, const std::string& name,
                                   const std::vector<std::string>& args) override {
    console_.line("test instance: not run: " + provision::commandLine(name, args));
    return std::string();
  }

 private:
  Console& console_;
};

}  // namespace

std::function<void()> prepareSystem(const Wiring& w, const task::Context& ctx, Console& console) {
  if (!w.testInstance) {
    provision::Command combined(true);
    disk::Result grown;
    auto st = disk::Grow(ctx, combined, grown);
    if (!st)
      console.line("cannot grow the root disk: " + st.error().text());
    else if (grown.Grown)
      console.line("grew " + grown.Device + " to fill the disk");
  }
  // Linux hosts share no translator folder, so this finds nothing and does nothing; a test
  // instance looks below its own root, where a test may place one.
  provision::Command plain;
  LoggedRunner logged(console);
  rosetta::Setup setup{w.root, w.testInstance ? static_cast<provision::CommandRunner*>(&logged) : &plain};
  rosetta::Result registered;
  auto st = setup.Run(ctx, registered);
  if (!st)
    console.line("cannot set up Rosetta: " + st.error().text());
  else if (registered.Registered)
    console.line("Rosetta is registered for x86-64 binaries");
  return [] {};
}

GuestManifest ManifestFrom(const manifest::Manifest& collected) {
  GuestManifest m;
  for (const auto& p : collected.Packages) m.packages.push_back({p.Name, p.Version, p.Architecture});
  for (const auto& f : collected.Setuid) m.setuidFiles.push_back({f.Path, f.Mode});
  return m;
}

agent::Config config(const Wiring& w, Console& console, const task::Context& serving) {
  // Tools that change the machine go through `changing`; tools that only read run for real.
  std::shared_ptr<provision::CommandRunner> plain = std::make_shared<provision::Command>();
  std::shared_ptr<provision::CommandRunner> changing =
      w.testInstance ? std::shared_ptr<provision::CommandRunner>(std::make_shared<LoggedRunner>(console)) : plain;
  auto ca = std::make_shared<provision::CA>(provision::CA{w.root, changing.get()});
  auto collector = std::make_shared<manifest::Collector>();
  collector->Root = w.root;
  collector->Runner = plain.get();
  auto cleaner = std::make_shared<clean::Cleaner>(clean::Cleaner{w.root, changing.get()});
  auto network = std::make_shared<provision::Network>();
  network->Root = w.root;

  agent::Config c;
  c.Version = std::string(version());
  c.Root = w.root;
  c.Steps = agent::provisionSteps({w.testInstance ? w.root : std::string()});
  c.InstallCA = [ca, changing](const task::Context& ctx, const std::string& certificate) {
    return ca->Install(ctx, certificate);
  };
  c.WaitNetwork = [network](const task::Context& ctx) { return network->Wait(ctx); };
  c.Manifest = [collector, plain](const task::Context& ctx) -> result::Result<GuestManifest> {
    auto collected = collector->Collect(ctx);
    if (!collected) return collected.error();
    return ManifestFrom(*collected);
  };
  c.Clean = [cleaner, changing](const task::Context& ctx, const std::string& project) {
    return cleaner->Clean(ctx, project);
  };
  c.SessionCheck = [cleaner](const task::Context&) -> result::Result<agent::SessionFindings> {
    clean::SessionFindings found;
    auto st = cleaner->CheckSession(found);
    if (!st) return st.error();
    return agent::SessionFindings{found.FoundFiles, found.PrivilegeFault};
  };
  if (w.testInstance) {
    c.Poweroff = [&console, serving](const task::Context&) {
      console.line("poweroff (test)");
      serving.stop();
      return result::Status();
    };
  } else {
    c.Poweroff = [plain](const task::Context& ctx) -> result::Status {
      auto r = plain->Run(ctx, "systemctl", {"poweroff"});
      if (!r) return r.error();
      return {};
    };
  }
  c.Log = [&console](std::string_view line) { console.raw(line); };
  return c;
}

}  // namespace nimbar::guest::cmd
