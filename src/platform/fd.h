// The owner of a file descriptor: every descriptor the program opens is held
// by one OwnedFd, which closes it when it goes out of scope.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace zek::platform {

// A file descriptor owned by the value (closed on destruction). -1 is none.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes now, reporting the failure of close(2) as "close <name>: reason".
  Status Close(std::string_view name = {});

 private:
  int fd_ = -1;
};

}  // namespace zek::platform
