// The threads an object starts for its own work, joined when it ends.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zek::route {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Join(); }

  void Spawn(std::function<void()> fn);
  // Joins every thread started so far. The calling thread may be one of
  // them (the last owner of the object let go in its own task): it is
  // detached instead.
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace zek::route
