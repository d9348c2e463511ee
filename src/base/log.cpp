/*
 * Finishes each line, time stamp included, before taking the lock, then writes it unbuffered to
 * the standard error descriptor. LogDropped formats its message and passes it to Log.
 */
#include "base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace zek {

void Log(std::string_view line) {
  static std::mutex mu;
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += line;
  // The time stamp keeps out from being empty, so back() is valid even for an empty line.
  if (out.back() != '\n') out += '\n';
  std::lock_guard l(mu);
  size_t off = 0;
  while (off < out.size()) {
    // One write may take only part of the line; the lock covers all the pieces.
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to
    off += static_cast<size_t>(n);
  }
}

void LogDropped(const Error& err, std::string_view what) {
  if (err) Log(fmt::format("{}: {} (dropped)", what, err));
}

}  // namespace zek
