// What the typed daemon calls share: how each argument travels, the compile-time check of a call
// against its method's row, and the one send road. Private to kit/xpc; the calls are spread over
// several files so that no one file instantiates every reply type at once.
#pragma once

#include <algorithm>
#include <array>
#include <type_traits>

#include "kit/access/credential.h"
#include "kit/access/file_import.h"
#include "kit/access/mcp_server.h"
#include "kit/access/rule.h"
#include "kit/access/run_policy.h"
#include "kit/access/run_policy_edit.h"
#include "kit/access/secret.h"
#include "kit/access/sign_in_way.h"
#include "kit/activity/all_events_page.h"
#include "kit/activity/all_events_request.h"
#include "kit/activity/events_page.h"
#include "kit/activity/network_coverage.h"
#include "kit/activity/network_hosts.h"
#include "kit/changes/apply_messages.h"
#include "kit/changes/change_set_listing.h"
#include "kit/changes/file_diff.h"
#include "kit/changes/file_history.h"
#include "kit/changes/undo_resume.h"
#include "kit/foundation/error_json.h"
#include "kit/foundation/identifiers.h"
#include "kit/guidance/advice_messages.h"
#include "kit/guidance/context_command.h"
#include "kit/guidance/context_files.h"
#include "kit/image/build_messages.h"
#include "kit/image/custom_image_messages.h"
#include "kit/image/image_status.h"
#include "kit/io/unique_fd.h"
#include "kit/memory/memory_link.h"
#include "kit/memory/memory_overview.h"
#include "kit/memory/memory_proposal.h"
#include "kit/run/project_settings.h"
#include "kit/run/run_settings.h"
#include "kit/run/run_summary.h"
#include "kit/vocab/shell_limits.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/xpc_interface.h"

namespace nimbar::daemon_calls_detail {


using A = XPCArgumentKind;
using M = DaemonMethod;

// How a typed argument travels, and as which kind of the interface: a request record as its
// JSON, ids and other texts as text, numbers as whole numbers, a secret as bytes of its own, a
// span of descriptors as one array of handles.
template <class Request>
struct Travel {
  static constexpr A kind = A::requestJSON;
  static XPCArgument value(const Request& request) { return xpcRecord(request); }
};
template <>
struct Travel<std::string> {
  static constexpr A kind = A::text;
  static XPCArgument value(const std::string& text) { return xpcText(text); }
};
template <class Tag>
struct Travel<PrefixedID<Tag>> {
  static constexpr A kind = A::text;
  static XPCArgument value(const PrefixedID<Tag>& id) { return xpcText(id.rawValue()); }
};
template <>
struct Travel<std::int64_t> {
  static constexpr A kind = A::wholeNumber;
  static XPCArgument value(std::int64_t n) { return xpcNumber(n); }
};
template <>
struct Travel<Secret> {
  static constexpr A kind = A::secretBytes;
  // On the heap from the start: a short text kept inline would leave a copy behind in every
  // object it is moved out of.
  static XPCArgument value(const Secret& secret) {
    std::string bytes;
    bytes.reserve(std::max<std::size_t>(secret.size(), 64));
    bytes.append(secret.exposeText());
    return xpcSecret(std::move(bytes));
  }
};
template <>
struct Travel<std::span<const int>> {
  static constexpr A kind = A::fileHandles;
  // Copies travel with the message; the caller's handles stay open and its own.
  static XPCArgument value(std::span<const int> files) { return xpcFiles(files); }
};

// One typed call: its name with argument labels (what the outcome line is logged under), the row
// of its protocol method, and its check before sending where it has one. Made only at compile
// time, where a call whose arguments or result do not fit its method's row does not compile.
template <class Reply, class... Args>
struct TypedCall {
  std::string_view function;
  const XPCMethod* method;
  void (*check)(const Args&...) = nullptr;

  consteval TypedCall(std::string_view name, DaemonMethod id, void (*checkFirst)(const Args&...) = nullptr)
      : function(name), method(&daemonMethod(id)), check(checkFirst) {
    if (!fitsRow()) throw "the typed call does not fit its method's row in kDaemonMethods";
  }

  consteval bool fitsRow() const {
    const std::array<A, sizeof...(Args)> kinds{Travel<Args>::kind...};
    if (method->argumentCount != kinds.size()) return false;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (method->argumentStore[i] != kinds[i]) return false;
    }
    // A terminal comes back as the caller's descriptor, every other reply as a decoded record;
    // the start of a run, the one reply with both, is the connection's own call.
    const bool terminal = std::is_same_v<Reply, UniqueFd>;
    return method->reply == (terminal ? XPCReplyKind::terminalError : XPCReplyKind::payloadError);
  }
};

template <class Request>
void validated(const Request& request) {
  request.validate();
}

template <class Id>
void shellSize(const Id&, const std::int64_t& rows, const std::int64_t& columns) {
  ShellLimits::checkSize(rows, columns);
}

// The arguments until the proxy takes them. The connection wipes the message's secret bytes once
// they have been sent; bytes never handed over are wiped here.
struct HeldArguments {
  const XPCMethod& method;
  std::vector<XPCArgument> values;

  HeldArguments(const XPCMethod& m, std::vector<XPCArgument> v) : method(m), values(std::move(v)) {}
  HeldArguments(const HeldArguments&) = delete;
  HeldArguments& operator=(const HeldArguments&) = delete;
  ~HeldArguments() {
    const auto kinds = method.arguments();
    for (std::size_t i = 0; i < kinds.size() && i < values.size(); ++i) {
      auto* d = std::get_if<ipc::Data>(&values[i]);
      if (kinds[i] == A::secretBytes && d != nullptr) wipeMemory(d->bytes.data(), d->bytes.size());
    }
  }
};

// Every typed call: check, encode, then run the connection's road with the row's selector and
// the reading its reply kind asks for.
template <class Reply, class... Args>
asio::awaitable<Reply> send(DaemonConnection& connection, const TypedCall<Reply, std::type_identity_t<Args>...>& call,
                            const Args&... args) {
  // Checked, then encoded, before anything is registered, logged or sent.
  if (call.check) call.check(args...);
  std::vector<XPCArgument> values;
  values.reserve(sizeof...(Args));
  (values.push_back(Travel<Args>::value(args)), ...);
  const std::string_view selector = call.method->selector;
  if constexpr (std::is_same_v<Reply, UniqueFd>) {
    return connection.sendForTerminal(call.function, selector, std::move(values), "The daemon sent no shell.");
  } else {
    auto held = std::make_shared<HeldArguments>(*call.method, std::move(values));
    return connection.call<Reply>(
        call.function, [held, selector](DaemonProxy& proxy, const std::shared_ptr<PendingCall<Reply>>& pc) {
          proxy.invoke(selector, std::move(held->values), [pc](std::vector<ipc::Value>&& reply) {
            pc->finish(takeReplyData(reply, 0), takeReplyData(reply, 1));
          });
        });
  }
}

// The empty replies: read (so error data and a missing or non-JSON payload still fail), then
// dropped.
template <class T>
asio::awaitable<void> dropReply(asio::awaitable<T> call) {
  [[maybe_unused]] T done = co_await std::move(call);
}

}  // namespace nimbar::daemon_calls_detail
