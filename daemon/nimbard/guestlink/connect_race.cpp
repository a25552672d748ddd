#include "daemon/nimbard/guestlink/connect_race.h"



namespace nimbar::guestlink {

asio::awaitable<std::shared_ptr<HalfClosableConnection>> connectRace(
    Duration limit, std::function<void(AnswerFunction)> start,
    std::function<void(std::shared_ptr<HalfClosableConnection>)> late, std::function<NimbarError()> timedOut) {
  std::function<void(std::shared_ptr<HalfClosableConnection>)> closeLate = [late](auto c) {
    if (c) late(std::move(c));
  };
  co_return co_await raceConnect<std::shared_ptr<HalfClosableConnection>>(limit, std::move(start), closeLate,
                                                                          std::move(timedOut));
}

NimbarError connectTimedOut(GuestPort port) {
  return NimbarError(NimbarError::Code::invalidState, "The connection to vsock port " +
                                                          std::to_string(static_cast<std::uint32_t>(port)) +
                                                          " did not answer in 30 seconds.");
}

NimbarError notListening(GuestPort port, std::string_view reason) {
  return NimbarError(NimbarError::Code::invalidState, "The guest does not listen on vsock port " +
                                                          std::to_string(static_cast<std::uint32_t>(port)) +
                                                          " yet: " + std::string(reason));
}

}  // namespace nimbar::guestlink
