// The daemon's interface by shape: each of the 73 methods of NimbarDaemonProtocol with its
// argument kinds and reply kind, and the one-method callback interface NimbarRunProgressSink.
// Both ends install XPCInterface::daemon(): the app's connection checks what it sends against it,
// the daemon's listener checks what it receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/ipc/message.h"

namespace nimbar {

enum class XPCArgumentKind : std::uint8_t {
  requestJSON,     // data: the JSON of the method's request record
  text,            // a plain string, never JSON
  wholeNumber,     // a signed 64-bit integer
  secretBytes,     // the raw bytes of a credential's secret
  fileHandles,     // an array of open file handles
  progressObject,  // an object of the caller conforming to NimbarRunProgressSink
  jsonData,        // data holding a JSON object that is not a request record (overrides)
};

enum class XPCReplyKind : std::uint8_t {
  payloadError,          // payload data, error data
  terminalError,         // a file handle, error data
  payloadTerminalError,  // payload data, a file handle, error data
};

struct XPCMethod {
  std::string_view selector;                // "listRunsWithFilter:reply:"
  std::array<XPCArgumentKind, 3> argumentStore{};
  std::size_t argumentCount = 0;
  XPCReplyKind reply = XPCReplyKind::payloadError;

  std::span<const XPCArgumentKind> arguments() const { return {argumentStore.data(), argumentCount}; }
  // The name the call logs use: the selector up to its first ":" and before "With" ("listRuns").
  std::string_view logName() const;
  std::size_t replyCount() const { return reply == XPCReplyKind::payloadTerminalError ? 3 : 2; }
};

// The one method of NimbarRunProgressSink: its data argument holds the JSON of a RunProgress.
inline constexpr std::string_view kRunProgressSelector = "runProgress:";

// The 73 methods, in no order that matters.
std::span<const XPCMethod> daemonMethods();

class XPCInterface {
 public:
  // A new description on every call; nothing is cached.
  static std::shared_ptr<const XPCInterface> daemon();

  const XPCMethod* method(std::string_view selector) const;
  // Whether `values` are exactly what `method` takes (kinds and count).
  static bool argumentsFit(const XPCMethod& method, std::span<const ipc::Value> values);
  // Whether `values` can be the reply of `method`: each value of its kind or absent.
  static bool replyFits(const XPCMethod& method, std::span<const ipc::Value> values);
  // The method whose progress object crosses as a proxy, and where; the method and argument
  // index that admit an array of file handles.
  std::string_view progressMethod() const { return progressMethod_; }
  std::size_t progressArgument() const { return 1; }
  std::string_view fileArrayMethod() const { return fileArrayMethod_; }
  std::size_t fileArrayArgument() const { return 1; }

 private:
  std::string_view progressMethod_ = "startRunWithRequest:progress:reply:";
  std::string_view fileArrayMethod_ = "importFilesWithRequest:files:reply:";
};

}  // namespace nimbar
