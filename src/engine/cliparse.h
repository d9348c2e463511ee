// Readers of the vendor CLIs' machine-readable outputs: Claude Code's one
// JSON result object, Codex CLI's JSON Lines events and Gemini CLI's JSON
// response object. Pure functions of the output bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace zek::engine {

// The parser of the given name ("claude", "codex", "gemini"; "raw" or empty
// for the trimmed output as text). The result comes back also beside an
// error: an engine Error when the output reports the CLI's failure, a plain
// error when it cannot be read, `unknown parser "X"` for any other name.
Outcome parseOutput(std::string_view parser, std::string_view output);

Outcome parseClaude(std::string_view output);
Outcome parseCodex(std::string_view output);
Outcome parseGemini(std::string_view output);

// The failure that a CLI's own output reports, for a run that ended with an
// error, or "" when it reports none: Claude Code's result marked as an
// error; Codex CLI's last error event (also beside a reply); Gemini CLI's
// error object as "Type: message (code N)", read from standard error when
// standard output is empty.
std::string reportedFailure(std::string_view parser, std::string_view out, std::string_view err);

// The JSON object that closes a CLI's output: the whole trimmed output when
// it is one object; else the last line that is one; else a pretty-printed
// object that begins on a line of its own at the end.
std::optional<std::string_view> lastJSONObject(std::string_view output);

// The bytes as text, trimmed: "(empty)" when nothing is left, the text when
// it has at most n bytes, else "…" and its last n bytes.
std::string tail(std::string_view bytes, size_t n);

}  // namespace zek::engine
