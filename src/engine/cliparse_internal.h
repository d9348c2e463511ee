// The CLI output readers' parts, for their own files and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace zek::engine {

// One reader per CLI (see ParseOutput).
Outcome ParseClaude(std::string_view output);
Outcome ParseCodex(std::string_view output);
Outcome ParseGemini(std::string_view output);

// The failure that a CLI's own output reports, for a run that ended with an
// error, or "" when it reports none: Claude Code's result marked as an
// error; Codex CLI's last error event (also beside a reply); Gemini CLI's
// error object as "Type: message (code N)", read from standard error when
// standard output is empty.
std::string ReportedFailure(std::string_view parser, std::string_view out, std::string_view err);

// The JSON object that closes a CLI's output: the whole trimmed output when
// it is one object; else the last line that is one; else a pretty-printed
// object that begins on a line of its own at the end.
std::optional<std::string_view> LastJSONObject(std::string_view output);

// The bytes as text, trimmed: "(empty)" when nothing is left, the text when
// it has at most n bytes, else "…" and its last n bytes.
std::string Tail(std::string_view bytes, size_t n);

}  // namespace zek::engine
