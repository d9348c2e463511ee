/*
 * Holds the lock only while the thread list changes, never while joining, so a task being waited
 * for can still call Spawn.
 */
#include "route/tasks.h"

namespace zek::route {

void Tasks::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(fn));
}

void Tasks::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace zek::route
