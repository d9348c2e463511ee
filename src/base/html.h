// HTML character references in text, resolved as browsers resolve them in
// text content: named references from the full HTML5 table (the legacy
// names also without ";", and the longest legacy prefix of an unknown
// name), decimal and hexadecimal references with the Windows-1252 remap of
// 0x80-0x9F, and U+FFFD for NUL, surrogates and values beyond U+10FFFF.
// Anything that is not a reference stays as it is. The rules are those of
// Go's html.UnescapeString.
#pragma once

#include <string>
#include <string_view>

namespace zek::html {

std::string UnescapeString(std::string_view s);

}  // namespace zek::html
