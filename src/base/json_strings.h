// Rewriting the string values of a JSON text in place: every other byte of
// the text stays as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::json {

// The JSON text with every string value (member names aside) decoded,
// passed through fn, in order, and written back by the writer's string
// rule; every other byte is kept. Fails, without calling fn, when the text
// is not one valid JSON value. With `rest`, the text need only begin with
// one: only that value is mapped and returned, and *rest is the offset in
// `text` where it ends.
Result<std::string> MapStrings(std::string_view text, const std::function<std::string(std::string_view)>& fn,
                               size_t* rest = nullptr);

}  // namespace zek::json
