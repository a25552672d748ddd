// The run layer of one VM: its settings, its state (one configuration, one agent), and the
// operations the guest agent's service hands the host's run messages to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <variant>
#include <string_view>
#include <vector>

#include "guest/linux/internal/link/conn.h"
#include "guest/linux/internal/link/stream.h"
#include "guest/linux/internal/proto/control.h"
#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/result/error.h"
#include "guest/linux/internal/run/agentstate.h"
#include "guest/linux/internal/run/configure.h"
#include "guest/linux/internal/run/context.h"
#include "guest/linux/internal/run/flush.h"
#include "guest/linux/internal/run/host.h"
#include "guest/linux/internal/run/modereport.h"
#include "guest/linux/internal/run/session.h"
#include "guest/linux/internal/run/spawn.h"
#include "guest/linux/internal/run/terminal_hub.h"
#include "guest/linux/internal/task/context.h"
#include "kit/guest/configure_run.h"
#include "kit/guest/guest_control_message.h"
#include "kit/guest/host_control_message.h"
#include "kit/run/terminal_frame.h"

namespace nimbar::guest::run {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::shared_ptr<run::Host> Host;            // none: configure messages fail
  std::shared_ptr<run::Terminals> Terminals;  // none: no agent or shell on a terminal
  std::shared_ptr<run::Spawner> Spawner;      // default ExecSpawner
  std::function<result::Status(pid_t pgid, int sig)> Kill;  // default: the signal to the whole group
  std::string GroupFile;                      // default "/etc/group"
  std::shared_ptr<SessionKiller> Sessions;    // default ProcSessions over "/proc"
  std::shared_ptr<FlushOps> Flush;            // default procFlush over "/proc"
  std::int64_t InputQueue = 0;                // default 1 MiB
  LogFunc Log;                                // default: discards
  std::int64_t HeldOutput = 0;                // default 1 MiB
  Duration DrainWait{0};                      // default 3 s
  Duration ExitWait{0};                       // default 10 s
  Duration ShellFirstFrameWait{0};            // default 10 s
  Duration ShellHangupWait{0};                // default 2 s
  Duration ShellWriteWait{0};                 // default 10 s
  Duration ForwardFirstFrameWait{0};          // default 10 s
  Duration ForwardDialWait{0};                // default 5 s
  std::string ContextProgram;                 // empty: the running guest program
  Duration ContextWait{0};                    // zero: 5 s
  std::string ModeSocket;                     // empty: no permission-mode reports
  Duration ModeRepeatGap{0};                  // zero: 1 s
  std::string Root;                           // default "/": every path the run layer touches is below it
};

inline constexpr std::int64_t DefaultInputQueue = InputQueueBytes;
inline constexpr std::int64_t DefaultHeldOutput = HeldOutputBytes;
inline constexpr int MaxForwards = 32;
// The write deadline of a forward's ready or refused frame.
inline constexpr std::chrono::seconds forwardAnswerWait{10};
// A relayed peer that takes nothing for this long has gone.
inline constexpr std::chrono::hours relayWriteWait{24};

enum state : int { stateNew = 0, stateConfiguring = 1, stateConfigured = 2, stateStarted = 3, stateEnded = 4 };

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  using ExitFunc = std::function<void(const AgentExited&)>;
  using ModeFunc = std::function<void(const GuestPermissionMode&)>;
  using AnswerFunc = std::function<void(const GuestControlMessage&)>;

  explicit Runner(Config cfg);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  const Config& config() const noexcept { return cfg_; }

  void OnExit(ExitFunc f);
  void OnMode(ModeFunc f);

  // Takes the VM's one run configuration: mounts, system files, home files, the input path.
  // Any failure leaves the runner unable to take another configuration.
  result::Status Configure(const ConfigureRun& m);
  // True once a run or an image session is set up.
  bool configured() const;
  // Starts the agent once; its end is reported through the exit callback.
  result::Status Start(const StartAgent& m);
  // The host's signal for the agent's process group and the terminal's foreground job.
  result::Status Signal(RunSignal name);
  // Power-off: ends shells and forwards and kills the agent without waiting for it.
  void Stop();
  // Serves one terminal channel connection until it ends (`ctx` firing closes it).
  void Terminal(const task::Context& ctx, std::shared_ptr<link::Conn> c);

  // An image session: the project copy from the share bound onto the mount path, shells as root.
  result::Status ConfigureSession(const nimbar::ConfigureSession& m);
  // The mount path of an active session, or empty.
  std::string SessionMountPath();
  // Ends the shells, unmounts the project copy and the share and removes the folders it made.
  result::Status EndSession();

  // The configured run for a restore (`restore`) or a collection, or the refusal of the gate.
  result::Result<ConfigureRun> stateConf(bool restore);

  // Receives the saved state into the run user's home (only between configure and start). A
  // restore that fails in any way makes every later collection refuse, so the host keeps its copy.
  result::Result<BulkResult> RestoreState(link::Reader& source);
  // Sends the saved state (before the agent starts or after it ended); a refusal sends an abort.
  result::Result<BulkResult> CollectState(link::Writer& sink);

  // Answers a contextList or contextRead through a child of its own (other messages are
  // ignored); returns at once, the answer comes from the child's task.
  void Context(const proto::HostControl& message, AnswerFunc answer);

  // Stops the run's remaining processes and syncs the share so the host can copy the workspace.
  result::Result<Flushed> Flush(const nimbar::Flush& m);

  // The permission-mode socket while the agent runs (after its start, until its end or Stop).
  void openModeReports(uid_t uid, gid_t gid);
  void closeModeReports();

  // Serves one shell channel connection: a login shell on a terminal of its own, until the shell
  // exits, the host goes or the run ends; closes the connection in every case.
  void Shell(const task::Context& ctx, std::shared_ptr<link::Conn> c);
  // Ends every open shell and refuses new ones from now on.
  void endShells();
  bool shellsClosed() const;
  // Serves one forward channel connection: admits it, reads the open frame, dials the port on
  // 127.0.0.1 and relays both ways; closes it in every case, at once when `ctx` fires.
  void Forward(const task::Context& ctx, std::shared_ptr<link::Conn> c);
  // Ends every open forward and refuses new ones from now on.
  void endForwards();
  bool forwardsClosed() const;

 private:
  friend struct RunnerTestAccess;

  GuestControlMessage contextChild(std::int64_t requestId, bool read, const ConfigureRun& conf,
                                   const contextChildRequest& request);
  // The child's output when it ended well within its bounds.
  std::optional<std::string> runContextChild(const ConfigureRun& conf, const contextChildRequest& request);

  // A refusal code, or 0 when the connection is admitted (and counted).
  std::uint8_t admitForward(link::Conn* c);
  void releaseForward(link::Conn* c);
  bool trackForward(link::Conn* t);
  void untrackForward(link::Conn* t);
  void refuseForward(link::Conn& c, std::uint8_t code);

  struct agentRun;
  struct shell;
  std::optional<std::string> admitShell();
  void releaseShell();
  void refuseShell(link::Conn& c, const std::string& reason);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> shellFirstFrame(link::Conn& c, proto::Reader& reader);
  std::variant<std::shared_ptr<shell>, std::string> startShell(std::shared_ptr<link::Conn> c, std::uint16_t rows,
                                                               std::uint16_t cols);
  void serveShell(const std::shared_ptr<shell>& s, proto::Reader& reader);
  result::Status start(const StartAgent& m, const ConfigureRun& conf);
  void finish(std::shared_ptr<agentRun> a);
  result::Status signal(int sig, bool all);
  void killSession(pid_t sid);
  void applyTerminalFrame(const TerminalFrame& f);

  Config cfg_;
  // The terminal output hub, made with the runner; the run's intake, made when it is configured.
  std::shared_ptr<run::hub> hub_;
  mutable std::mutex mu_;
  state st_ = stateNew;
  std::optional<ConfigureRun> conf_;
  ExitFunc onExit_;
  ModeFunc onMode_;
  std::unique_ptr<ModeReports> modes_;
  pid_t pgid_ = 0;
  bool agentDone_ = false;
  bool contextBusy_ = false;
  bool restoreFailed_ = false;  // a restore failed in any way: a collection would lose the host's copy
  std::shared_ptr<intake> input_;
  std::shared_ptr<UniqueFd> master_;  // the agent's terminal, shared with its users so a close waits for them
  std::string agentTerm_;
  // Signals being sent to the agent's group; the agent is not collected while any is, so its ids
  // cannot have passed to another process.
  int signalling_ = 0;
  std::condition_variable signalled_;

  struct shellSet {
    mutable std::mutex mu;
    int count = 0;                            // admitted connections, until Shell returns
    std::set<std::shared_ptr<shell>> open;    // running shells
    bool closed = false;
    struct {
      bool active = false;
      bool ended = false;
      // The folders the mount path needed, deepest first, each held with its parent so that
      // a link swapped in meanwhile cannot redirect the removal.
      struct madeFolder {
        std::string path;
        std::shared_ptr<UniqueFd> parent;
        std::string name;
      };
      std::vector<madeFolder> made;
    } session;
  } shells_;
  struct forwardSet {
    mutable std::mutex mu;
    int count = 0;                 // admitted channel connections
    std::set<link::Conn*> conns;   // those and their local connections, closed by endForwards
    bool closed = false;
  } forwards_;
};

// The folders of `path` that are missing, deepest first (a non-folder counts as missing).
result::Result<std::vector<std::string>> missingFolders(Host& h, const std::string& path);

// The names pointing programs at the guest's CA bundle, and that bundle.
inline constexpr std::string_view caVariables[] = {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                                                   "CURL_CA_BUNDLE", "GIT_SSL_CAINFO"};
inline constexpr std::string_view caBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view defaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::size_t pumpBuffer = 32768;
inline constexpr int MaxShells = 8;
inline constexpr int MaxShellSize = 1000;
inline constexpr std::string_view shellNotReady = "The run is not ready for a shell yet. Try again in a moment.\r\n";
inline constexpr std::string_view shellAgentEnded = "The agent has ended, so no new shell can start.\r\n";
inline constexpr std::string_view shellRunEnding = "The run is ending, so no new shell can start.\r\n";
inline constexpr std::string_view shellTooMany = "At most 8 shells can be open at once. Close one and try again.\r\n";
inline constexpr std::string_view shellCouldNotStart = "The shell could not start.\r\n";

// The environment of the agent and of shells: the user's names, a shell, PATH, TERM when given,
// the run's own entries, then the CA variables when the run has a CA.
std::map<std::string, std::string> runEnvironment(const ConfigureRun& conf, const std::string& term);

// A runner in stateNew with the defaults filled in.
std::shared_ptr<Runner> New(Config cfg);

}  // namespace nimbar::guest::run
