/*
 * Hands texts from pushing to receiving threads in order of arrival, with one mutex over all state
 * and a condition variable that wakes receivers on a push, a close or a finished context.
 */
#include "base/chunk_queue.h"

namespace zek {

bool ChunkQueue::TryPush(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(text));
  }
  cv_.notify_one();
  return true;
}

void ChunkQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> ChunkQueue::Receive(const Ctx& ctx) {
  // Registered before mu_ is taken, because the callback locks it as well.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);  // pairs with the waiter's check
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  // Emptiness alone decides: texts still queued are handed out even after Close or a finished
  // context.
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

std::optional<std::string> ChunkQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

size_t ChunkQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

bool ChunkQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zek
