// A scope guard: runs a function when the scope ends, on every way out,
// unless cancelled first.
//
//   Cleanup remove_tmp([&] { ::unlink(tmp.c_str()); });
//   ... (every early return removes the file)
//   remove_tmp.Cancel();  // the file is kept
#pragma once

#include <utility>

namespace zek {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& o) noexcept : f_(std::move(o.f_)), armed_(std::exchange(o.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) f_();
  }

  // The function will not run.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
Cleanup(F) -> Cleanup<F>;

}  // namespace zek
