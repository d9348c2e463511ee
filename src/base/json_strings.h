// Forms of the writer's JSON text: its string values rewritten in place,
// and its layout for people. Both work on the text the writer made, so
// strings keep the writer's escapes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zek::json {

// The JSON text with every string value (member names aside) decoded,
// passed through fn, in order, and written back by the writer's string
// rule; every other byte is kept. Fails, without calling fn, when the text
// is not one valid JSON value. With `rest`, the text need only begin with
// one: only that value is mapped and returned, and *rest is the offset in
// `text` where it ends.
Result<std::string> MapStrings(std::string_view text, const std::function<std::string(std::string_view)>& fn,
                               size_t* rest = nullptr);

// The writer's compact text laid out for people: one member or item per
// line, each level indented by `indent` more, ": " after a name, "[]" and
// "{}" for empty lists and records, strings (and their escapes) as the
// writer wrote them, no final line feed.
std::string Indent(std::string_view compact, std::string_view indent = "  ");

// The canonical JSON text of v, indented.
template <typename T>
std::string WriteIndented(const T& v) {
  return Indent(Write(v));
}

}  // namespace zek::json
