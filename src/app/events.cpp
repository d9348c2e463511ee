/*
 * Carries events from many threads to one sink through a bounded queue. Emit appends under mu_ or
 * drops, and the thread running deliver takes one event at a time and calls the sink with no lock
 * held. WaitRoom slows producers down at the lower limits, well before Emit has to drop at the
 * upper ones. Close sets closed_, after which deliver empties the queue and ends.
 */
#include "app/events.h"

#include <utility>

#include "base/log.h"

namespace zek::app {

EventQueue::EventQueue(std::shared_ptr<orchestrator::Emitter> sink) : EventQueue(std::move(sink), Limits{}) {}

EventQueue::EventQueue(std::shared_ptr<orchestrator::Emitter> sink, Limits limits)
    : sink_(std::move(sink)), limits_(limits) {
  // Started in the constructor body because deliver uses the other members at once. Without a sink
  // there is no thread to join later.
  if (sink_) thread_ = std::thread([this] { deliver(); });
}

EventQueue::~EventQueue() { Close(); }

bool EventQueue::roomLocked() const {
  return items_.size() < limits_.HighWaterEvents && bytes_ < limits_.HighWaterBytes;
}

void EventQueue::Emit(std::string_view event, std::string_view payload) {
  if (!sink_) return;
  const size_t size = event.size() + payload.size();
  bool first_drop = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Both limits are inclusive: with MaxEvents 5 the fifth event still gets in and the sixth is
    // dropped. An event larger than MaxBytes is dropped even when the queue is empty.
    if (items_.size() >= limits_.MaxEvents || bytes_ + size > limits_.MaxBytes) {
      ++dropped_;
      first_drop = episodeDropped_++ == 0;
    } else {
      items_.push_back(Item{std::string(event), std::string(payload)});
      bytes_ += size;
    }
  }
  if (first_drop) {
    Logf("events: the queue is full; dropping events until it drains ({} first)", event);
    return;
  }
  wake_.notify_one();
}

// Room is not reserved: several producers may pass on the same free place, and the gap up to
// MaxEvents and MaxBytes absorbs them.
zek::Status EventQueue::WaitRoom(const Ctx& ctx) {
  // Registered before mu_ is taken, since the callback locks it too. Its empty locked block keeps
  // the notification from falling between a waiter's check and its sleep, where it would be lost.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    room_.notify_all();
  });
  std::unique_lock l(mu_);
  room_.wait(l, [&] { return closed_ || ctx.Done() || roomLocked(); });
  if (closed_) return Fail(kEventsClosed);
  if (ctx.Done()) return Fail(ctx.Err());
  return Ok();
}

void EventQueue::deliver() {
  for (;;) {
    Item item;
    uint64_t episode = 0, total = 0;
    bool room = false;
    {
      std::unique_lock l(mu_);
      wake_.wait(l, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return;  // closed and drained
      item = std::move(items_.front());
      items_.pop_front();
      // The event leaves the count before delivery, so the one the sink is busy with takes no
      // room.
      bytes_ -= item.Event.size() + item.Payload.size();
      room = roomLocked();
      // A run of drops ends below the high-water mark, not at the first free place. With the
      // defaults it starts at 16384 queued events and lasts until at most 1023 remain, which keeps
      // the log to two lines per run.
      if (room && episodeDropped_ > 0) {
        episode = std::exchange(episodeDropped_, 0);
        total = dropped_;
      }
    }
    if (room) room_.notify_all();
    if (episode > 0) Logf("events: {} event(s) dropped while the queue was full ({} in all)", episode, total);
    sink_->Emit(item.Event, item.Payload);
  }
}

void EventQueue::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  // A second caller waits here until the first has joined, then finds nothing joinable.
  std::lock_guard c(closeMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // closed by the sink itself: the loop ends on its own
  } else {
    thread_.join();
  }
}

uint64_t EventQueue::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

}  // namespace zek::app
