// The control channel: hello and kept answers on every connection, host messages read and
// handed to the dispatcher, numbered answers and the heartbeat.
#include <chrono>

#include "guest/linux/internal/agent/agent.h"
#include "guest/linux/internal/proto/frame.h"

namespace nimbar::guest::agent {

void Agent::serveControl(const task::Context& context, const std::shared_ptr<link::Conn>& conn) {
  ControlConn cc;
  cc.c = conn;
  if (!attachControl(cc)) {
    // Answers re-sent before the failure must not stay marked as sent on this connection.
    detachControl(cc);
    return;
  }
  auto beatCtx = context.child();
  task::Group beat;
  beat.spawn([this, beatCtx, &cc] { heartbeat(beatCtx, cc); });
  auto reader = proto::Reader::json(*conn);
  for (;;) {
    auto frame = reader.readFrame();
    if (!frame) {
      if (!frame.error().is(result::ErrEndOfStream()) && !context.done())
        logf("control channel: closed: " + frame.error().text());
      break;
    }
    auto message = proto::decodeHostControlFrame(*frame);
    if (!message) {
      logf("control channel: refused a message, connection closed: " + message.error().text());
      break;
    }
    confirmAnswers(cc);
    if (!dispatch(std::move(*message))) break;
  }
  conn->close();
  beatCtx.stop();
  beat.wait();
  detachControl(cc);
}

bool Agent::attachControl(ControlConn& cc) {
  GuestHello h = hello();
  std::lock_guard reply(replyMu_);
  std::vector<HeldAnswer> kept;
  {
    std::lock_guard lock(answersMu_);
    // Answers the host confirmed are sent again only to the host session that confirmed them:
    // a message read from the host does not prove it read what crossed it. A new host session
    // (a restarted daemon) has none of them, so those go.
    const std::uint64_t session = cc.c->peer().hostSession;
    if (hostSession_ && *hostSession_ != session)
      std::erase_if(answers_, [](const HeldAnswer& a) { return a.confirmed; });
    hostSession_ = session;
    kept.assign(answers_.begin(), answers_.end());
    h.nextAnswer = answers_.empty() ? answerCount_ + 1 : answers_.front().number;
  }
  auto st = send(cc, GuestControlMessage{h});
  if (!st) {
    logf("control channel: cannot send hello: " + st.error().text());
    return false;
  }
  for (const auto& a : kept) {
    auto w = write(cc, a.frame);
    if (!w) {
      logf("control channel: cannot send the kept " + a.kind + " again: " + w.error().text());
      return false;
    }
    markSent(a.number, &cc);
  }
  control_ = &cc;
  return true;
}

void Agent::detachControl(ControlConn& cc) {
  std::lock_guard reply(replyMu_);
  if (control_ == &cc) control_ = nullptr;
  std::lock_guard lock(answersMu_);
  for (auto& a : answers_)
    if (a.sentOn == &cc) a.sentOn = nullptr;
}

void Agent::confirmAnswers(ControlConn& cc) {
  std::lock_guard lock(answersMu_);
  for (auto& a : answers_)
    if (a.sentOn == &cc) a.confirmed = true;
}

void Agent::markSent(std::int64_t number, ControlConn* cc) {
  std::lock_guard lock(answersMu_);
  for (auto& a : answers_)
    if (a.number == number) a.sentOn = cc;
}

result::Status Agent::write(ControlConn& cc, std::string_view frame) {
  {
    std::lock_guard lock(writingMu_);
    writing_ = cc.c;
  }
  result::Status st;
  {
    std::lock_guard lock(cc.mu);
    st = cc.c->write(frame, writeTimeout_);
  }
  {
    std::lock_guard lock(writingMu_);
    writing_.reset();
  }
  // A frame cut short leaves the stream unusable for the host.
  if (!st) cc.c->close();
  return st;
}

result::Status Agent::send(ControlConn& cc, const GuestControlMessage& message) {
  auto frame = proto::marshalFrame(message);
  if (!frame) return frame.error();
  return write(cc, *frame);
}

void Agent::reply(GuestControlMessage message) {
  const std::string kind(message.typeName());
  auto frame = proto::marshalFrame(message);
  if (!frame) {
    logf("control channel: cannot encode " + kind + ", dropped: " + frame.error().text());
    if (std::holds_alternative<GuestManifest>(message.message)) reply(GuestControlMessage{GuestStatus{"manifestFailed"}});
    return;
  }
  std::lock_guard lock(replyMu_);
  std::int64_t number = 0;
  std::vector<std::string> droppedKinds;
  {
    std::lock_guard answers(answersMu_);
    number = ++answerCount_;
    answers_.push_back(HeldAnswer{number, kind, *frame, nullptr, false});
    while (answers_.size() > kKeptAnswers) {
      if (!answers_.front().confirmed) droppedKinds.push_back(answers_.front().kind);
      answers_.pop_front();
    }
  }
  for (const auto& k : droppedKinds)
    logf("control channel: dropped the kept " + k + ": more than " + std::to_string(kKeptAnswers) + " answers wait");
  if (control_ == nullptr) return;
  ControlConn* cc = control_;
  auto st = write(*cc, *frame);
  if (!st) {
    logf("control channel: cannot send " + kind + ", kept for the next connection: " + st.error().text());
    cc->c->close();
    control_ = nullptr;
    return;
  }
  markSent(number, cc);
}

void Agent::heartbeat(const task::Context& context, ControlConn& cc) {
  auto next = Clock::now() + beat_;
  for (;;) {
    const auto now = Clock::now();
    if (next > now && !context.sleep(next - now)) return;
    next += beat_;
    const auto sequence = ++seq_;
    const auto time = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    auto st = send(cc, GuestControlMessage{GuestHeartbeat{sequence, time}});
    if (!st) {
      cc.c->close();
      return;
    }
  }
}

}  // namespace nimbar::guest::agent
