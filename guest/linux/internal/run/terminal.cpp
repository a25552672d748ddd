// The terminal channel: the host's view of the agent's terminal. Output comes from the hub, which
// keeps what no connection took; input, sizes and signals go to the agent.
#include <thread>

#include "guest/linux/internal/proto/frame.h"
#include "guest/linux/internal/proto/terminal.h"
#include "guest/linux/internal/run/close_on_stop.h"
#include "guest/linux/internal/run/runner.h"

namespace nimbar::guest::run {

void Runner::Terminal(const task::Context& ctx, std::shared_ptr<link::Conn> c) {
  if (!configured()) {
    cfg_.Log("terminal channel: connection before configureRun; closed");
    return;
  }
  hub_->attach(c);
  std::thread writer([this, c] { hub_->write(c); });
  {
    closeOnStop watch(ctx);
    watch.add(c);
    proto::Reader reader = proto::Reader::terminal(*c);
    for (;;) {
      auto frame = reader.readFrame();
      if (!frame) {
        const auto& e = frame.error();
        if (!e.is(result::ErrEndOfStream()) && !e.is(task::ErrCanceled()))
          cfg_.Log("terminal channel: closed: " + e.text());
        break;
      }
      auto decoded = proto::DecodeTerminalFrame(*frame, TerminalDirection::toGuest);
      if (!decoded) {
        cfg_.Log("terminal channel: refused a frame, connection closed: " + decoded.error().text());
        break;
      }
      applyTerminalFrame(*decoded);
    }
  }
  hub_->detach(c);
  c->close();
  writer.join();
}

void Runner::applyTerminalFrame(const TerminalFrame& f) {
  std::shared_ptr<UniqueFd> master;
  std::shared_ptr<intake> in;
  {
    std::lock_guard lock(mu_);
    master = master_;
    in = input_;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TerminalFrame::Data>) {
          if (in) in->data(v.bytes);
        } else if constexpr (std::is_same_v<T, TerminalFrame::EndOfInput>) {
          if (in) in->end();
        } else if constexpr (std::is_same_v<T, TerminalFrame::Resize>) {
          if (!master || !cfg_.Terminals) return;
          auto s = cfg_.Terminals->Resize(master->get(), static_cast<std::uint16_t>(v.rows),
                                          static_cast<std::uint16_t>(v.columns));
          if (!s) cfg_.Log("terminal channel: resize failed: " + s.error().text());
          else
            cfg_.Log("terminal resized to " + std::to_string(v.rows) + " rows, " + std::to_string(v.columns) +
                     " columns");
        } else if constexpr (std::is_same_v<T, TerminalFrame::Signal>) {
          int sig = signalNumber(v.signal);
          if (auto s = signal(sig, false); !s)
            cfg_.Log("terminal channel: signal " + std::to_string(sig) + ": " + s.error().text());
        }
      },
      f.value());
}

}  // namespace nimbar::guest::run
