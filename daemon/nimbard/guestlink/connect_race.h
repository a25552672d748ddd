// A connect that cannot be cancelled, given a time limit by a race: the first of the answer and
// the timer decides; a connection that answers after the timer won is handed to `late` (which
// closes it), and a late failure is dropped. The answer may come from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <variant>

#include "daemon/nimbard/guestlink/guest_channel_values.h"
#include "daemon/nimbard/guestlink/guest_connection.h"
#include "kit/foundation/nimbar_error.h"

namespace nimbar::guestlink {

inline constexpr Duration kConnectLimit = std::chrono::seconds(30);

using ConnectAnswer = std::variant<std::shared_ptr<HalfClosableConnection>, NimbarError>;
using AnswerFunction = std::function<void(ConnectAnswer)>;

// Runs on the calling coroutine's executor; throws the answer's error or timedOut().
asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectRace(
    Duration limit, std::function<void(AnswerFunction)> start,
    std::function<void(std::shared_ptr<HalfClosableConnection>)> late, std::function<NimbarError()> timedOut);

// "The connection to vsock port N did not answer in 30 seconds."
NimbarError connectTimedOut(GuestPort port);
// "The guest does not listen on vsock port N yet: <reason>"
NimbarError notListening(GuestPort port, std::string_view reason);

}  // namespace nimbar::guestlink
