// The core's event queue: every event of the core (rounds, chat turns,
// terminals, sign-ins, the workbench) passes through it on its way to the
// page. Emit copies the event and returns at once, so a caller holding a
// lock never waits for the page; one thread hands the events to the sink in
// the order they were emitted.
//
// Producers of bulk output that hold no lock (terminal output, CLI line
// events) call WaitRoom before reading more from their source: it blocks
// while the queue is above its high-water mark, so nothing they produce is
// lost. Only when the hard bound is passed anyway is an event dropped; drops
// are counted and logged.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/ctx.h"
#include "base/error.h"
#include "orchestrator/orchestrator.h"

namespace zek::app {

// The queue has been closed (WaitRoom).
inline const Sentinel kEventsClosed{"events: closed"};

class EventQueue final : public orchestrator::Emitter {
 public:
  struct Limits {
    size_t HighWaterEvents = 1024;     // WaitRoom blocks at this many queued events
    size_t HighWaterBytes = 4u << 20;  // or at this many queued bytes
    size_t MaxEvents = 16384;          // Emit drops beyond this many
    size_t MaxBytes = 64u << 20;       // or beyond this many bytes
  };

  // Starts the delivery thread. An absent sink drops every event.
  explicit EventQueue(std::shared_ptr<orchestrator::Emitter> sink);
  EventQueue(std::shared_ptr<orchestrator::Emitter> sink, Limits limits);
  // Closes.
  ~EventQueue() override;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues the event (payload: canonical JSON); never waits for delivery.
  // After Close, events are dropped.
  void Emit(std::string_view event, std::string_view payload) override;

  // Returns once the queue is below its high-water mark; fails with the
  // context's error, or kEventsClosed once the queue is closed.
  zek::Status WaitRoom(const Ctx& ctx);

  // Delivers what is queued, then stops the delivery thread. Later events
  // are dropped. Safe to call more than once.
  void Close();

  // Events dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  struct Item {
    std::string Event;
    std::string Payload;
  };
  void deliver();
  bool roomLocked() const;

  const std::shared_ptr<orchestrator::Emitter> sink_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the delivery thread: work or close
  std::condition_variable room_;  // WaitRoom: room or close
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  uint64_t episodeDropped_ = 0;  // dropped since the queue last had room
  std::mutex closeMu_;           // one joiner of the thread
  std::thread thread_;
};

}  // namespace zek::app
