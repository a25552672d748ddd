// The messages the daemon sends the guest agent on the control channel: image builds, image
// sessions and runs. Every message passes its checks before it is written, so one that breaks a
// limit is never sent; reading one back applies the very rules the guest applies.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/codec/enum_table.h"
#include "kit/guest/configure_run.h"
#include "kit/guest/frame.h"

namespace nimbar {

enum class RunSignal : std::uint8_t { term, int_, hup, quit, kill };
constexpr auto enumOf(std::type_identity<RunSignal>) {
  using enum RunSignal;
  return codec::enumeration<RunSignal>(
      "RunSignal", {{term, "TERM"}, {int_, "INT"}, {hup, "HUP"}, {quit, "QUIT"}, {kill, "KILL"}});
}
// The signal's number (TERM 15, INT 2, HUP 1, QUIT 3, KILL 9).
std::uint8_t signalNumber(RunSignal signal) noexcept;
std::optional<RunSignal> runSignalFromNumber(std::uint8_t number) noexcept;

enum class AgentStream : std::uint8_t { tty, pipe };
constexpr auto enumOf(std::type_identity<AgentStream>) {
  return codec::enumeration<AgentStream>("AgentStream", {{AgentStream::tty, "tty"}, {AgentStream::pipe, "pipe"}});
}

struct ConfigureBuild {
  static constexpr std::string_view typeName = "configureBuild";
  std::string buildId;
  std::string caCertificate;  // empty when the build's gateway has none
  std::map<std::string, std::string> environment;
  bool operator==(const ConfigureBuild&) const = default;
};

struct ProvisionStep {
  static constexpr std::string_view typeName = "provisionStep";
  std::int64_t index = 0;
  std::string name;
  std::string script;
  std::int64_t timeoutMs = 0;
  bool operator==(const ProvisionStep&) const = default;
};

struct CleanImage {
  static constexpr std::string_view typeName = "cleanImage";
  std::string projectPath;  // may be empty
  bool operator==(const CleanImage&) const = default;
};

struct StartAgent {
  static constexpr std::string_view typeName = "startAgent";
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::string term;
  AgentStream stdin = AgentStream::tty;
  AgentStream stdout = AgentStream::tty;
  AgentStream stderr = AgentStream::tty;
  bool operator==(const StartAgent&) const = default;
};

struct SignalAgent {
  static constexpr std::string_view typeName = "signal";
  RunSignal name = RunSignal::term;
  bool operator==(const SignalAgent&) const = default;
};

struct Flush {
  static constexpr std::string_view typeName = "flush";
  std::string token;
  bool operator==(const Flush&) const = default;
};

struct ContextList {
  static constexpr std::string_view typeName = "contextList";
  std::int64_t request = 0;
  std::string entry;
  bool operator==(const ContextList&) const = default;
};

struct ContextRead {
  static constexpr std::string_view typeName = "contextRead";
  std::int64_t request = 0;
  std::string entry;
  std::int64_t index = 0;
  bool operator==(const ContextRead&) const = default;
};

struct ConfigureSession {
  static constexpr std::string_view typeName = "configureSession";
  // Beside a run's refused roots, the roots a session's mount path may not overlap.
  static constexpr std::array<std::string_view, 1> sessionRefusedMountRoots = {"/root"};
  std::string mountPath;
  std::string caCertificate;
  std::int64_t idleSeconds = 0;
  bool operator==(const ConfigureSession&) const = default;
};

struct CollectManifest {
  static constexpr std::string_view typeName = "collectManifest";
  bool operator==(const CollectManifest&) const = default;
};

struct Poweroff {
  static constexpr std::string_view typeName = "poweroff";
  bool operator==(const Poweroff&) const = default;
};

struct HostControlMessage {
  using Case = std::variant<ConfigureBuild, ProvisionStep, CleanImage, ConfigureRun, StartAgent, SignalAgent, Flush,
                            ContextList, ContextRead, ConfigureSession, CollectManifest, Poweroff>;
  static constexpr std::string_view context = "control, host to guest";

  Case message;

  std::string_view typeName() const;

  static HostControlMessage decode(std::string_view payload);
  // Refuses a frame of any type but JSON before its payload is looked at.
  static HostControlMessage decode(const Frame& frame);

  void validate() const;
  // Canonical JSON of the message; refused (nothing written) when `validate` refuses.
  std::string payload() const;
  Frame frame() const;

  bool operator==(const HostControlMessage&) const = default;
};

}  // namespace nimbar
