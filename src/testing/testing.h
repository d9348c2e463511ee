// Helpers shared by the tests of every folder: temporary folders, files,
// modes, umask and environment restored at the end of a scope, waiting for a
// condition or an event. Header-only; never linked into the programs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace zek::testing {

// Waits until pred() holds, checking at once and then at short, growing
// intervals; true when it held, false when `timeout` passed first. The
// time-out only bounds a test that fails: a passing test goes on as soon as
// the condition holds, so pick it generously.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(pred());
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// The time-out a test gives an operation when what it checks happens once
// that time-out passes after the operation got under way (a stream that
// stalls after its first bytes, a sign-in that waits for its browser): it
// outlasts the connections, handshakes and programs started before that on
// a busy machine and in a sanitized build.
inline constexpr std::chrono::seconds kPastStartUp{5};

// A one-shot event: Notify once from any thread; waiters wake for good.
using ::zek::Notification;

// The clean environment a test starts one of our programs in: PATH limited
// to the system's folders, plus the sanitizer settings of a sanitized run
// (its leak checker's suppressions above all), then `extra`.
inline std::vector<std::string> CleanEnv(std::vector<std::string> extra = {}) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "NO_AT_BRIDGE"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.insert(env.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return env;
}

// A fresh folder in the temporary folder, removed with everything in it at
// the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zek-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes a file (creating its folders); sets the mode when one is given.
inline void WriteFile(const std::string& path, std::string_view content, std::optional<mode_t> mode = std::nullopt) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (mode) ::chmod(path.c_str(), *mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True while the process exists and is neither a zombie nor dead. A
// process that ends while its state is read is not alive.
inline bool ProcessAlive(int pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z' && s[close + 2] != 'X';
}

// The processes alive now whose environment holds `needle` (a stand-in's
// marker variable, say).
inline std::vector<int> ProcessesWith(std::string_view needle) {
  std::vector<int> out;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = ReadFile(e.path() / "environ");
    int pid = std::atoi(name.c_str());
    if (env.find(needle) != std::string::npos && ProcessAlive(pid)) out.push_back(pid);
  }
  return out;
}

// Permission bits of the path itself (0 when it does not exist).
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets environment variables and restores them at the end of the scope.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zek::testing
