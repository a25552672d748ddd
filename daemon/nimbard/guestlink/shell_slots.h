// Bounds how many shell terminals may be open at once and closes all of them when their owner goes
// away. Admission is two steps, so the limit applies before the slow work of opening anything:
// take() reserves a place, the caller opens the shell, fill() puts it into its place (refused once
// the pool was closed meanwhile: the caller then closes what it opened). The lock is never held
// while closeItem or changed runs, so both may call back into the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/nimbard/guestlink/guest_connection.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/vocab/shell_size.h"

namespace nimbar::guestlink {

struct Slot {
  std::int64_t id = 0;
  bool operator==(const Slot&) const = default;
  auto operator<=>(const Slot&) const = default;
};

template <class Item>
class ShellSlots {
 public:
  explicit ShellSlots(std::int64_t limit = ShellLimits::perRun, std::function<void(const Item&)> closeItem = {},
                      std::function<void(bool)> changed = [](bool) {})
      : limit_(limit < 0 ? 0 : limit), closeItem_(std::move(closeItem)), changed_(std::move(changed)) {}

  static NimbarError closedError() {
    return NimbarError(NimbarError::Code::invalidState, "The run's shell terminals are closed.");
  }

  std::int64_t count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(taken_.size());
  }

  Slot take() {
    Slot slot;
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw closedError();
      if (static_cast<std::int64_t>(taken_.size()) >= limit_) {
        throw NimbarError(NimbarError::Code::capacity,
                          "The run has " + std::to_string(limit_) +
                              " shell terminals open already, the most it may have. Close one first.");
      }
      slot.id = next_++;
      taken_.insert(slot.id);
    }
    changed_(true);
    return slot;
  }

  bool fill(Slot slot, Item item) {
    std::lock_guard lock(mutex_);
    if (closed_ || !taken_.contains(slot.id)) return false;
    items_.insert_or_assign(slot.id, std::move(item));
    return true;
  }

  void giveBack(Slot slot) {
    bool wasTaken = false;
    [[maybe_unused]] Item forgotten{};  // dropped outside the lock: its destructor may call back
    {
      std::lock_guard lock(mutex_);
      if (auto it = items_.find(slot.id); it != items_.end()) {
        forgotten = std::move(it->second);
        items_.erase(it);
      }
      wasTaken = taken_.erase(slot.id) > 0;
    }
    if (wasTaken) changed_(false);
  }

  void closeAll() {
    std::vector<Item> items;
    std::size_t places = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, item] : items_) items.push_back(std::move(item));
      places = taken_.size();
      items_.clear();
      taken_.clear();
    }
    if (closeItem_) {
      for (const auto& item : items) closeItem_(item);
    }
    for (std::size_t i = 0; i < places; ++i) changed_(false);
  }

 private:
  const std::int64_t limit_;
  std::function<void(const Item&)> closeItem_;
  std::function<void(bool)> changed_;
  mutable std::mutex mutex_;
  std::set<std::int64_t> taken_;
  std::map<std::int64_t, Item> items_;
  std::int64_t next_ = 0;
  bool closed_ = false;
};

// The wrapper in which the guest channels hand out a shell connection: its first close() is
// reported once through onClose, which gives the connection's place back.
class TrackedShellConnection final : public GuestConnection {
 public:
  TrackedShellConnection(std::shared_ptr<GuestConnection> inner, std::function<void()> onClose)
      : inner_(std::move(inner)), onClose_(std::move(onClose)) {}

  asio::awaitable<std::string> read(std::int64_t maxLength) override { return inner_->read(maxLength); }
  asio::awaitable<void> write(std::string bytes) override { return inner_->write(std::move(bytes)); }
  // Closes the inner connection every time; onClose runs after the first call only.
  void close() noexcept override {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !closed_;
      closed_ = true;
    }
    inner_->close();
    if (first && onClose_) onClose_();
  }

 private:
  std::shared_ptr<GuestConnection> inner_;
  std::function<void()> onClose_;
  std::mutex mutex_;
  bool closed_ = false;
};

// The guest channels' own shell places: one new guest connection per shell asked for.
class GuestShellConnections {
 public:
  GuestShellConnections()
      : slots_(std::make_shared<ShellSlots<std::shared_ptr<GuestConnection>>>(
            ShellLimits::perRun, [](const std::shared_ptr<GuestConnection>& c) { c->close(); })) {}

  Slot take() { return slots_->take(); }
  // Wraps the connection so that closing it gives the place back; nothing (and the connection
  // closed) when the place is gone.
  std::shared_ptr<TrackedShellConnection> admit(Slot slot, std::shared_ptr<GuestConnection> connection) {
    std::weak_ptr<ShellSlots<std::shared_ptr<GuestConnection>>> weak = slots_;
    auto tracked = std::make_shared<TrackedShellConnection>(std::move(connection), [weak, slot] {
      if (auto slots = weak.lock()) slots->giveBack(slot);
    });
    if (slots_->fill(slot, tracked)) return tracked;
    tracked->close();
    return nullptr;
  }
  void closeAll() { slots_->closeAll(); }
  std::int64_t count() const { return slots_->count(); }

 private:
  std::shared_ptr<ShellSlots<std::shared_ptr<GuestConnection>>> slots_;
};

}  // namespace nimbar::guestlink
