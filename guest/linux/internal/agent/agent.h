// The guest agent service: the resident object of nimbar-guest. It serves the six channel
// listeners (forward 1018, shell 1019, control 1020, terminal 1021, events 1022, bulk 1023),
// serves only the host, keeps one host connection per channel where a channel allows one, says
// hello on every control connection, numbers and keeps its answers until the host has them, runs
// host messages one at a time on one worker by the VM's kind (build, run or image session) and
// powers the VM off when asked.
//
// Tasks: one accept loop per listener, one task per host connection, the worker, a heartbeat per
// control connection. Locks, in the order they may be taken: replyMu_ (the control writer),
// answersMu_ (kept answers), a control connection's write lock; mu_ guards kind, build
// environment, power-off, connections, slots and the bulk hand-over and is held only for short
// updates; logMu_ is taken last. No lock is held across a call into the run layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "guest/linux/internal/agent/run_layer.h"
#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/link/listener.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/outbox.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/task/context.h"
#include "guest/linux/internal/task/group.h"
#include "kit/guest/guest_event_message.h"
#include "kit/guest/guest_manifest.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::agent {

using Clock = task::Clock;
using Environment = std::optional<std::map<std::string, std::string>>;

// How one provisioning step ended.
struct StepRun {
  std::int64_t ExitCode = 0;
  Clock::duration Duration{};
  bool TimedOut = false;
  bool Cancelled = false;
};
// Called for each piece of a step's output, one call at a time; the bytes are only lent.
using StepOutputFn = std::function<void(StepOutputStream, std::string_view)>;
// Runs one step script; every failure shows in the result and the output.
using StepRunner =
    std::function<StepRun(const task::Context&, const ProvisionStep&, const Environment&, const StepOutputFn&)>;

// A StepRunner over the provisioning step runner (the default when Config::Steps is absent).
struct StepRunnerOptions {
  std::string Root;  // where the step's working and script folders lie; empty: "/"
};
StepRunner provisionSteps(StepRunnerOptions options = {});

// What the session check of an image session found.
struct SessionFindings {
  std::vector<std::string> FoundFiles;
  std::string PrivilegeFault;  // empty when there is none
};

struct Config {
  std::string Version;
  std::string Root;  // the folder that stands for "/"; empty means "/"
  // Recognises the host from an accepted connection (its peer address and descriptor). Required.
  std::function<bool(const link::Conn&)> IsHost;
  StepRunner Steps;  // absent: provisionSteps()
  std::function<result::Status(const task::Context&, const std::string&)> InstallCA;  // required
  std::function<result::Status(const task::Context&)> WaitNetwork;                    // optional
  std::function<result::Result<GuestManifest>(const task::Context&)> Manifest;        // required
  std::function<result::Status(const task::Context&, const std::string&)> Clean;      // required
  // Absent: the image cleaner's session check at Root.
  std::function<result::Result<SessionFindings>(const task::Context&)> SessionCheck;
  std::function<result::Status(const task::Context&)> Poweroff;                       // required
  Clock::duration Heartbeat{};  // zero or less: 2 s
  // Takes one whole line (with its line end); absent means no log lines at all.
  std::function<void(std::string_view)> Log;
  std::shared_ptr<proto::Outbox> Outbox;  // absent: a new 8 MiB outbox
  std::shared_ptr<RunLayer> Run;          // absent in a guest without run support
  std::string InstanceID;                 // empty: a fresh one

  // Waits the service uses; tests shorten them. Zero or less means the default in brackets.
  Clock::duration WriteTimeout{};      // a control write to the host [10 s]
  Clock::duration BulkWait{};          // for the host's bulk connection [60 s]
  Clock::duration TransferDeadline{};  // for a whole state transfer [60 s]
  Clock::duration AcceptRetry{};       // after a failed accept [100 ms]
};

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kKeptAnswers = 16;

// "channel name" of a port: forward, shell, control, terminal, events, bulk, else its number.
std::string channelName(std::uint32_t port);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string newInstanceID();

// The findings cut to what the answer may carry: 64 files, a fault of at most 512 bytes.
SessionFindings sessionAnswer(const SessionFindings& findings);

class Agent {
 public:
  static result::Result<std::unique_ptr<Agent>> New(Config config);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves until `context` fires; an error only for its own checks of the table.
  result::Status Serve(const task::Context& context, std::map<std::uint32_t, std::unique_ptr<link::Listener>> listeners);

  // For tests.
  std::int64_t refusedCount() const { return refused_.load(); }
  const std::string& instance() const { return instance_; }
  std::shared_ptr<proto::Outbox> outbox() const { return outbox_; }
  // Whether a bulk connection waits for a transfer.
  bool bulkWaiting();
  // The hello a control connection would get now (NextAnswer left at 0).
  GuestHello hello();

 private:
  enum class Kind : std::uint8_t { none, build, run, session };
  struct ControlConn {
    std::shared_ptr<link::Conn> c;
    std::mutex mu;
  };
  struct HeldAnswer {
    std::int64_t number = 0;
    std::string kind;
    std::string frame;
    ControlConn* sentOn = nullptr;
    bool confirmed = false;
  };
  struct BulkConn {
    std::shared_ptr<link::Conn> conn;
    task::Context done;  // fired when the transfer that used it has ended, or it was dropped
    bool taken = false;
  };

  explicit Agent(Config config);

  void logf(std::string_view line);

  // Connections.
  void acceptLoop(const task::Context& context, std::uint32_t port, link::Listener& listener);
  void refusedPeer(std::uint32_t port, const link::PeerAddress& peer);
  bool take(std::uint32_t port, const std::shared_ptr<link::Conn>& conn);
  bool track(const std::shared_ptr<link::Conn>& conn);
  void release(std::uint32_t port, const std::shared_ptr<link::Conn>& conn);
  void untrack(const std::shared_ptr<link::Conn>& conn);
  void handle(const task::Context& context, std::uint32_t port, const std::shared_ptr<link::Conn>& conn);
  void serveEvents(const std::shared_ptr<link::Conn>& conn);
  void offerBulk(const task::Context& context, const std::shared_ptr<link::Conn>& conn);
  result::Result<std::shared_ptr<BulkConn>> takeBulk(const task::Context& context);
  void dropBulk();

  // Control channel.
  void serveControl(const task::Context& context, const std::shared_ptr<link::Conn>& conn);
  bool attachControl(ControlConn& cc);
  void detachControl(ControlConn& cc);
  void confirmAnswers(ControlConn& cc);
  void markSent(std::int64_t number, ControlConn* cc);
  result::Status write(ControlConn& cc, std::string_view frame);
  result::Status send(ControlConn& cc, const GuestControlMessage& message);
  void heartbeat(const task::Context& context, ControlConn& cc);

 public:
  // Makes `message` an answer: numbered, kept until confirmed, sent on the current connection.
  void reply(GuestControlMessage message);

 private:
  // Dispatcher.
  bool dispatch(proto::HostControl message);
  void work(const task::Context& context);
  void requestPoweroff();
  bool isPoweringOff();
  void dropQueued();
  Kind currentKind();
  bool enter(Kind kind);
  void refuse(std::string_view type, std::string_view reason);
  bool allowBuild(std::string_view type);
  void route(const task::Context& context, proto::HostControl& message);

  // Build, session and manifest work.
  void configureBuild(const task::Context& context, const ConfigureBuild& message);
  void provisionStep(const task::Context& context, const ProvisionStep& message);
  void cleanBuild(const task::Context& context, const CleanImage& message);
  void collectManifest(const task::Context& context);
  void configureSession(const task::Context& context, const ConfigureSession& message);
  void cleanSession(const task::Context& context, const CleanImage& message);

  // Run work.
  bool inRunVM();
  void configureRun(const task::Context& context, const ConfigureRun& message);
  void startAgent(const StartAgent& message);
  void signalAgent(const SignalAgent& message);
  void flush(const Flush& message);
  void contextRequest(const ContextRequest& request);
  void refuseState(std::string_view type, std::string_view reason);
  void restoreState(const task::Context& context);
  void collectState(const task::Context& context);
  struct Transferred {
    BulkResult counts;
    std::optional<result::Error> error;
  };
  Transferred transfer(const task::Context& context,
                       const std::function<result::Result<BulkResult>(link::Conn&, const task::Context&)>& work);

  // Hello facts.
  std::string path(std::string_view guestPath) const;
  std::string imageID();
  std::string osName() const;
  std::int64_t bootTime() const;

  Config cfg_;
  std::string root_;
  std::shared_ptr<proto::Outbox> outbox_;
  Clock::time_point startedSteady_;
  std::int64_t started_ = 0;  // Unix microseconds
  Clock::duration beat_;
  Clock::duration writeTimeout_, bulkWait_, transferDeadline_, acceptRetry_;
  std::atomic<std::int64_t> seq_{0};
  std::atomic<bool> served_{false};
  std::string instance_;
  std::atomic<std::int64_t> refused_{0};

  std::mutex logMu_;

  std::mutex replyMu_;
  ControlConn* control_ = nullptr;  // guarded by replyMu_
  // The control connection a reply is writing to; closed by the power-off so the write ends.
  std::mutex writingMu_;
  std::shared_ptr<link::Conn> writing_;  // guarded by writingMu_

  std::mutex answersMu_;
  std::deque<HeldAnswer> answers_;  // guarded by answersMu_
  std::int64_t answerCount_ = 0;    // guarded by answersMu_
  std::optional<std::uint64_t> hostSession_;  // guarded by answersMu_: the host session answers were sent to

  std::mutex mu_;
  Environment env_;                                    // guarded by mu_
  bool poweringOff_ = false;                           // guarded by mu_
  Kind kind_ = Kind::none;                             // guarded by mu_
  bool closing_ = false;                               // guarded by mu_
  std::set<std::shared_ptr<link::Conn>> conns_;        // guarded by mu_
  std::map<std::uint32_t, bool> slots_;                // guarded by mu_
  std::deque<proto::HostControl> jobs_;                // guarded by mu_
  bool power_ = false;                                 // guarded by mu_
  std::shared_ptr<BulkConn> bulk_;                     // guarded by mu_
  bool restored_ = false;                              // guarded by mu_
  UniqueFd wake_;       // eventfd: a job or the power-off for the worker
  UniqueFd bulkReady_;  // eventfd: a bulk connection was offered
  std::optional<task::Context> buildCtx_;
};

}  // namespace nimbar::guest::agent
