/*
 * Works out the data directory and the core's options from environment variables, read afresh at
 * each call with nothing kept between calls. For the directory, an empty value falls through to
 * the next source.
 */
#include "cmd/options.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"

namespace zek::cmd {

namespace {

// $HOME, else the password entry's home folder; empty when neither is known.
std::string HomeFolder() {
  std::string home = platform::Getenv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes then serve, and an entry too long
  // for the buffer counts as no home folder.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf, so the returned string has to copy it before buf is destroyed.
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string DefaultDataDir() {
  std::string dir = platform::Getenv("ZEK_DATA_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = platform::Getenv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg) / "ZEK" / "data";
  const std::filesystem::path rel = ".local/share/ZEK/data";
  std::string home = HomeFolder();
  return home.empty() ? rel : std::filesystem::path(home) / rel;
}

app::CoreOptions CoreOptionsFromEnv() {
  app::CoreOptions o;
  o.UIDiagnostics = platform::Getenv("ZEK_UI_DIAGNOSTICS") == "1";
  o.TesslyConfig = platform::Getenv("ZEK_TESSLY_CONFIG");
  o.ConfDir = platform::Getenv("ZEK_CONF_DIR");
  o.VerifyDir = platform::Getenv("ZEK_VERIFY_DIR");
  o.FFmpeg = platform::Getenv("ZEK_FFMPEG");
  o.FFprobe = platform::Getenv("ZEK_FFPROBE");
  return o;
}

}  // namespace zek::cmd
