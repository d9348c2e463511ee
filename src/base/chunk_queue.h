// A bounded queue of texts between threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx.h"

namespace zek {

// A bounded queue of texts whose producers never wait: a text offered to a
// full queue is dropped. Receivers block until a text arrives or the queue
// is closed and drained.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : cap_(capacity) {}
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // False when the text was dropped (queue full or closed).
  bool TryPush(std::string text);
  void Close();
  // The next text; nullopt once the queue is closed and empty, or when ctx
  // is done first.
  std::optional<std::string> Receive(const Ctx& ctx = Ctx());
  std::optional<std::string> TryReceive();
  size_t Size() const;
  size_t Capacity() const { return cap_; }
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace zek
