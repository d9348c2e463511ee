// Go-style formatting of values, so texts read exactly like the system's
// messages: %q quoting, [a b] lists, durations, shortest floats and process
// exit texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zek {

// Go's strconv.Quote (%q): double quotes; \a \b \f \n \r \t \v \\ \";
// \xNN for invalid bytes and non-printable ASCII; \uXXXX / \UXXXXXXXX for
// other non-printable runes (lower-case hex).
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII.
std::string QuoteASCII(std::string_view s);
// Go's strconv.Unquote for "..." and `...` texts; kInvalidSyntax when
// malformed.
inline const Sentinel kInvalidSyntax{"invalid syntax"};
Result<std::string> Unquote(std::string_view s);

// Go's fmt %v of a []string: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Go's time.Duration.String: "0s", "1.5s", "10m0s", "1h2m3s", "250ms", "3µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses Go duration texts ("1.5s", "10m", "2h45m", "300ms"); a malformed
// text fails as Go's does: time: invalid duration "x" (or "unknown unit",
// "missing unit"), recognised as kInvalidSyntax.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.FormatFloat(f, 'g', -1, 64) — the %v of a float64.
std::string FormatFloatG(double f);
// Go's strconv.FormatFloat(f, 'f', prec, 64); prec -1 for the shortest.
std::string FormatFloatF(double f, int prec = -1);
// The JSON number form of Go's encoding/json: shortest, plain from 1e-6 up
// to 1e21, exponent form ("1e-7", "1e+21") outside.
// Non-finite values give "null".
std::string FormatFloatJSON(double f);
void AppendFloatJSON(std::string& out, double f);
// The same for a 32-bit float (shortest digits of the float itself).
void AppendFloat32JSON(std::string& out, float f);

// Texts of a finished process as Go's os/exec writes them: "exit status 3",
// "signal: killed", "signal: terminated", ...
std::string ExitStatusText(int code);
std::string SignalText(int signo);
// The wait status of waitpid (WIFEXITED/WIFSIGNALED) as one of the above.
std::string WaitStatusText(int wstatus);

}  // namespace zek
