// Counts the flushes to stable storage a test or bench program makes (fsync
// and fdatasync), by what was flushed: a folder or a file. The program's own
// definitions of the two calls stand in for the C library's, so that the
// calls made by every library linked into it are counted: include this
// header in exactly one source file of the program.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>

namespace zek::testing {

struct Flushes {
  int64_t Files = 0;
  int64_t Folders = 0;
  int64_t Total() const { return Files + Folders; }
  Flushes operator-(const Flushes& o) const { return {Files - o.Files, Folders - o.Folders}; }
  bool operator==(const Flushes&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Flushes& f) {
    return os << f.Files << " files and " << f.Folders << " folders";
  }
};

inline std::atomic<int64_t> g_file_flushes{0};
inline std::atomic<int64_t> g_folder_flushes{0};

// The flushes made so far.
inline Flushes CountedFlushes() { return {g_file_flushes.load(), g_folder_flushes.load()}; }

inline void CountFlush(int fd) {
  struct stat st {};
  bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ++(folder ? g_folder_flushes : g_file_flushes);
}

}  // namespace zek::testing

extern "C" int fsync(int fd) {
  zek::testing::CountFlush(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  zek::testing::CountFlush(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
