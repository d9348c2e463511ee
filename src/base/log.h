// The program's log: one line per event on standard error, each line
// prefixed with the local date and time ("2026/12/14 19:06:42 "). Never a
// secret, never a prompt.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace zek {

// Writes one line (a trailing line feed is added when missing). Lines of
// several threads never interleave.
void Log(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Logs a failure that the caller drops on purpose, as one line naming what
// was dropped: "<what>: <error> (dropped)". No error: nothing.
void LogDropped(const Error& err, std::string_view what);
template <typename T>
void LogDropped(const std::expected<T, Error>& outcome, std::string_view what) {
  if (!outcome) LogDropped(outcome.error(), what);
}

}  // namespace zek
