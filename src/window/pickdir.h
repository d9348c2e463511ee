// The folder dialog's stand-in in test mode.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zek::window {

// The folder dialog of test mode: the text of `file` without surrounding
// white space; when the file cannot be read or is blank, the dialog it
// stands in for (none: an empty path).
using PickDirFunc = std::function<Result<std::string>(const std::string& title)>;
PickDirFunc PickDirFromFile(std::string file, PickDirFunc dialog);

}  // namespace zek::window
