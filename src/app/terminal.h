// Terminals: the user's shell on a pseudo terminal in a project folder,
// its output sent to the page as "term:out" events and its end as one
// "term:end". Sessions belong to the process, not to a core: a page reload
// and the core's Close leave them running. The service is TerminalService
// (svc_terminal.cpp); the records are here for the developer tool.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace zek::app {

// At most this many terminals are live at once.
inline constexpr int kMaxTerminals = 8;

// A terminal's output goes out in "term:out" events of at most kTermBatch
// bytes. Once the page acknowledges what it has taken in
// (TerminalService.Ack), no more than about kTermWindow characters of output
// (UTF-16 code units, as the page counts them) are on their way to it
// unacknowledged; the shell waits meanwhile.
inline constexpr size_t kTermBatch = 64 * 1024;
inline constexpr int64_t kTermWindow = 256 * 1024;

// A live terminal as the page sees it.
struct TermSession {
  std::string ID;  // "ts-" + UTC yyyymmddhhmmss + microseconds
  std::string ProjectID;
  std::string DirID;
  std::string Cwd;
  std::string Shell;  // the shell started
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string Mode = "unrestricted";
  std::string StartedAt;  // RFC 3339, whole seconds, UTC

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &TermSession::ID),
                      json::F("projectId", &TermSession::ProjectID),
                      json::F("dirId", &TermSession::DirID),
                      json::F("cwd", &TermSession::Cwd),
                      json::F("shell", &TermSession::Shell),
                      json::F("cols", &TermSession::Cols),
                      json::F("rows", &TermSession::Rows),
                      json::F("mode", &TermSession::Mode),
                      json::F("startedAt", &TermSession::StartedAt)};
  }
};

// What a terminal is here.
struct TermInfo {
  std::string Shell;
  std::string OS = "linux";
  bool Pty = true;
  bool Interactive = true;
  std::string Mode = "unrestricted";
  std::string ModeNote;
  int64_t Sessions = 0;
  int64_t MaxSessions = kMaxTerminals;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("shell", &TermInfo::Shell),       json::F("os", &TermInfo::OS),
                      json::F("pty", &TermInfo::Pty),           json::F("interactive", &TermInfo::Interactive),
                      json::F("mode", &TermInfo::Mode),         json::F("modeNote", &TermInfo::ModeNote),
                      json::F("sessions", &TermInfo::Sessions), json::F("maxSessions", &TermInfo::MaxSessions)};
  }
};

// The payload of "term:out".
struct TermOut {
  std::string ID;
  std::string Data;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &TermOut::ID), json::F("data", &TermOut::Data)};
  }
};

// The payload of "term:end".
struct TermEnd {
  std::string ID;
  int64_t ExitCode = -1;  // -1: closed by the user, or not known
  double Seconds = 0;
  std::string Error;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &TermEnd::ID), json::F("exitCode", &TermEnd::ExitCode),
                      json::F("seconds", &TermEnd::Seconds), json::F("error", &TermEnd::Error)};
  }
};

// The description of terminals with the number live now.
TermInfo terminalInfo();

}  // namespace zek::app
