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
// error: an EngineError when the output reports the CLI's failure, a plain
// error when it cannot be read, `unknown parser "X"` for any other name.
Outcome ParseOutput(std::string_view parser, std::string_view output);

}  // namespace zek::engine
