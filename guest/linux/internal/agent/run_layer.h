// What the guest agent service asks of the run layer: configuring a run or an image session,
// starting, signalling and stopping the agent, the flush, the saved-state gates and transfers,
// context files, and the terminal, shell and forward channels. The service is written against
// this interface; the program plugs in the real runner, the service's tests a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"
#include "kit/guest/configure_run.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/host_control_message.h"
#include "kit/run/bulk_receiver.h"
#include "kit/vocab/agent_modes.h"

namespace nimbar::guest::agent {

// How the agent ended: its exit code, or the signal that ended it (code 0 then).
struct ExitReport {
  std::int64_t Code = 0;
  std::int64_t Signal = 0;
  bool operator==(const ExitReport&) const = default;
};

// What a flush did: processes stopped, and whether the share was synced.
struct FlushReport {
  std::int64_t Frozen = 0;
  bool Synced = false;
};

// A context request and the function that answers it (now or later, from any task).
using ContextRequest = std::variant<ContextRead, ContextList>;
using Answer = std::function<void(GuestControlMessage)>;

class RunLayer {
 public:
  virtual ~RunLayer() = default;

  // The whole configureRun message; a refusal wraps result::ErrRefused.
  virtual result::Status Configure(const ConfigureRun& message) = 0;
  virtual result::Status ConfigureSession(const std::string& mountPath, const std::string& caCertificate,
                                          std::int64_t idleSeconds) = 0;
  // Starts the agent; before a configureRun that worked, or a second time, a refusal.
  virtual result::Status Start(const StartAgent& message) = 0;
  virtual result::Status Signal(RunSignal name) = 0;
  virtual result::Result<FlushReport> Flush(const std::string& token) = 0;

  // The saved-state gate: whether a restore (or a collection) is allowed now; its refusal wraps
  // result::ErrRefused and carries the reason.
  virtual result::Status StateGate(bool restore) = 0;
  // Errors are of the class run::ErrRestoreWork or run::ErrStateIncomplete, or refusals.
  virtual result::Result<BulkResult> RestoreState(link::Reader& source) = 0;
  virtual result::Result<BulkResult> CollectState(link::Writer& sink) = 0;

  virtual void Context(const ContextRequest& request, Answer answer) = 0;

  // Channel handlers: each returns when the connection or the context ends.
  virtual void Terminal(const task::Context& context, std::shared_ptr<link::Conn> conn) = 0;
  virtual void Shell(const task::Context& context, std::shared_ptr<link::Conn> conn) = 0;
  virtual void Forward(const task::Context& context, std::shared_ptr<link::Conn> conn) = 0;

  // The active image session's mount path, or empty.
  virtual std::string SessionMountPath() = 0;
  virtual result::Status EndSession() = 0;

  virtual void OnExit(std::function<void(ExitReport)> handler) = 0;
  virtual void OnMode(std::function<void(AgentLiveMode)> handler) = 0;
  // At power-off: ends mode reports, shells and forwards and kills the agent's processes.
  virtual void Stop() = 0;
};

}  // namespace nimbar::guest::agent
