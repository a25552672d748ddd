// Build, image-session and manifest work, run by the worker.
#include <chrono>
#include <mutex>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/provision/steps.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/format.h"

namespace nimbar::guest::agent {
namespace {

constexpr std::size_t kMaxFoundFiles = 64;
constexpr std::size_t kMaxFaultBytes = 512;
constexpr std::size_t kMaxPackages = 2048;
constexpr std::size_t kMaxSetuidFiles = 128;

// Where the last UTF-8 character of `s` begins; a byte that forms no valid character counts as one.
std::size_t lastCharStart(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t len = 2; len <= 4 && len <= n; ++len) {
    const auto lead = static_cast<unsigned char>(s[n - len]);
    bool tails = true;
    for (std::size_t i = n - len + 1; i < n; ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) tails = false;
    if (!tails) break;
    const std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (want == len) return n - len;
  }
  return n - 1;
}

}  // namespace

StepRunner provisionSteps(StepRunnerOptions options) {
  auto runner = std::make_shared<provision::Runner>();
  runner->Root = options.Root;
  return [runner](const task::Context& ctx, const ProvisionStep& step, const Environment& env, const StepOutputFn& out) {
    auto r = runner->Run(ctx, step, env.value_or(provision::Environment{}),
                         [&out](std::string_view stream, std::string_view chunk) {
                           out(stream == provision::StreamStderr ? StepOutputStream::stderr : StepOutputStream::stdout,
                               chunk);
                         });
    StepRun run;
    run.ExitCode = r.ExitCode;
    run.Duration = r.Duration;
    run.TimedOut = r.TimedOut;
    run.Cancelled = r.Cancelled;
    return run;
  };
}

SessionFindings sessionAnswer(const SessionFindings& findings) {
  SessionFindings out;
  const std::size_t keep = std::min(findings.FoundFiles.size(), kMaxFoundFiles);
  out.FoundFiles.assign(findings.FoundFiles.begin(), findings.FoundFiles.begin() + static_cast<std::ptrdiff_t>(keep));
  out.PrivilegeFault = findings.PrivilegeFault;
  while (out.PrivilegeFault.size() > kMaxFaultBytes) out.PrivilegeFault.resize(lastCharStart(out.PrivilegeFault));
  return out;
}

void Agent::configureBuild(const task::Context& context, const ConfigureBuild& message) {
  {
    std::lock_guard lock(mu_);
    env_ = message.environment;
  }
  auto st = cfg_.InstallCA(context, message.caCertificate);
  if (!st) {
    logf("configureBuild " + message.buildId + " failed: " + st.error().text());
    reply(GuestControlMessage{GuestStatus{"configureFailed"}});
    return;
  }
  if (cfg_.WaitNetwork) {
    const auto began = Clock::now();
    auto up = cfg_.WaitNetwork(context);
    if (!up) {
      logf("configureBuild " + message.buildId + ": the network is not up: " + up.error().text());
    } else {
      const auto waited = std::chrono::round<std::chrono::milliseconds>(Clock::now() - began);
      logf("network up after " + result::duration(waited));
    }
  }
  logf("configured build " + message.buildId);
  reply(GuestControlMessage{GuestReady{}});
}

void Agent::provisionStep(const task::Context& context, const ProvisionStep& message) {
  Environment env;
  {
    std::lock_guard lock(mu_);
    env = env_;
  }
  logf("step " + std::to_string(message.index) + " (" + message.name + ") started");
  std::int64_t last = 0;
  std::mutex lastMu;
  const StepRun outcome = cfg_.Steps(context, message, env, [&](StepOutputStream stream, std::string_view bytes) {
      GuestEventMessage event;
      event.body = StepOutput{message.index, stream, toBytes(bytes)};
      auto sent = outbox_->send(std::move(event));
      if (sent.sequence > 0) {
        std::lock_guard lock(lastMu);
        last = sent.sequence;
      }
    });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.Duration).count();
  logf("step " + std::to_string(message.index) + " (" + message.name + ") ended with " +
       std::to_string(outcome.ExitCode) + " after " + std::to_string(ms) + " ms");
  reply(GuestControlMessage{StepResult{message.index, outcome.ExitCode, ms, last}});
}

void Agent::cleanBuild(const task::Context& context, const CleanImage& message) {
  auto st = cfg_.Clean(context, message.projectPath);
  if (!st) {
    logf("cleanImage failed: " + st.error().text());
    reply(GuestControlMessage{GuestStatus{"cleanFailed"}});
    return;
  }
  logf("image cleaned");
  reply(GuestControlMessage{GuestStatus{"cleaned"}});
}

void Agent::collectManifest(const task::Context& context) {
  auto manifest = cfg_.Manifest(context);
  if (!manifest) {
    logf("collectManifest failed: " + manifest.error().text());
    reply(GuestControlMessage{GuestStatus{"manifestFailed"}});
    return;
  }
  const GuestControlMessage answer{*manifest};
  auto st = proto::guardedStatus([&] { answer.validate(); });
  if (!st) {
    logf("collectManifest failed: the manifest of " + std::to_string(manifest->packages.size()) + " packages and " +
         std::to_string(manifest->setuidFiles.size()) +
         " setuid or setgid files is beyond the guest protocol's limits (at most " + std::to_string(kMaxPackages) +
         " packages, " + std::to_string(kMaxSetuidFiles) + " setuid or setgid files): " + st.error().text());
    reply(GuestControlMessage{GuestStatus{"manifestFailed"}});
    return;
  }
  logf("manifest: " + std::to_string(manifest->packages.size()) + " packages, " +
       std::to_string(manifest->setuidFiles.size()) + " setuid or setgid files");
  reply(answer);
}

void Agent::configureSession(const task::Context& context, const ConfigureSession& message) {
  if (!cfg_.Run) return refuse(ConfigureSession::typeName, "this guest has no session support");
  if (!enter(Kind::session)) return refuse(ConfigureSession::typeName, "a configure or build message was received before");
  auto st = cfg_.Run->ConfigureSession(message.mountPath, message.caCertificate, message.idleSeconds);
  if (!st) {
    logf("configureSession failed: " + st.error().text());
    reply(GuestControlMessage{GuestStatus{"configureFailed"}});
    return;
  }
  if (!message.caCertificate.empty()) {
    auto ca = cfg_.InstallCA(context, message.caCertificate);
    if (!ca) {
      logf("configureSession failed: install the CA: " + ca.error().text());
      reply(GuestControlMessage{GuestStatus{"configureFailed"}});
      return;
    }
  }
  logf("configured image session at " + message.mountPath);
  reply(GuestControlMessage{GuestReady{}});
}

void Agent::cleanSession(const task::Context& context, const CleanImage& message) {
  auto fail = [&](const std::string& detail) {
    logf("cleanImage failed: " + detail);
    reply(GuestControlMessage{GuestStatus{"cleanFailed"}});
  };
  const std::string mount = cfg_.Run ? cfg_.Run->SessionMountPath() : std::string();
  if (mount.empty()) return fail("the image session is not configured");
  if (message.projectPath != mount)
    return fail("the project path " + result::quote(message.projectPath) + " is not the session's mount path " +
                result::quote(mount));
  if (auto st = cfg_.Run->EndSession(); !st) return fail(st.error().text());
  if (auto st = cfg_.Clean(context, mount); !st) return fail(st.error().text());
  auto findings = cfg_.SessionCheck(context);
  if (!findings) return fail("session check: " + findings.error().text());
  const SessionFindings cut = sessionAnswer(*findings);
  SessionCleaned cleaned;
  cleaned.foundFiles = cut.FoundFiles;
  if (!cut.PrivilegeFault.empty()) cleaned.privilegeFault = cut.PrivilegeFault;
  const GuestControlMessage answer{cleaned};
  if (auto st = proto::guardedStatus([&] { answer.validate(); }); !st) return fail("session check: " + st.error().text());
  logf("image session cleaned: " + std::to_string(cut.FoundFiles.size()) + " credential files found, privilege fault " +
       result::quote(cut.PrivilegeFault));
  reply(answer);
}

}  // namespace nimbar::guest::agent
