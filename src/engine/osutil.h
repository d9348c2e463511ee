// Go-style texts of operating-system failures, for the engine's file work.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::engine {

// The errno's text as Go writes it ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", as Go's *PathError reads.
zek::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace zek::engine
