/*
 * Checks or trusts a JSON text first, then walks its bytes with a depth counter instead of
 * building a value tree, so whatever is not rewritten comes out byte for byte. MapStrings
 * validates the text with Reader, then copies it while sending string values through Read, the
 * caller's function and AppendQuoted. Indent does no validation and expects compact text, adding
 * line feeds and spaces around the structure. Both step over a string as one token, so brackets,
 * commas and colons inside it never count as structure.
 */
#include "base/json_strings.h"

#include <algorithm>

#include "base/json.h"

namespace zek::json {

// The first pass settles validity, so the second needs no bounds checks inside strings. On failure
// *rest is left untouched, since it is set just before returning.
Result<std::string> MapStrings(std::string_view text, const std::function<std::string(std::string_view)>& fn,
                               size_t* rest) {
  // Without `rest` the whole text must be one value; with it, kFirstValue lets other text follow.
  Reader check(text, rest != nullptr ? Mode::kFirstValue : Mode::kLenient);
  if (!check.SkipValue() || !check.Finish()) return Fail(NewError("json: not one valid JSON value"));
  // The value is valid: its end is where the nesting closes again (or the
  // end of its only token).
  std::string out;
  out.reserve(text.size());
  size_t pos = text.find_first_not_of(" \t\r\n");
  out.append(text, 0, pos);
  int depth = 0;
  while (pos < text.size()) {
    char ch = text[pos];
    if (ch == '"') {
      // A backslash skips two bytes, so the quote in `\"` does not end the string. There is no
      // bounds test because the value was found valid above.
      size_t close = pos + 1;
      while (text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      std::string_view token = text.substr(pos, close + 1 - pos);
      // The look past white space makes `"d" :` count as a name too.
      size_t next = text.find_first_not_of(" \t\r\n", close + 1);
      if (next != std::string_view::npos && text[next] == ':') {
        out += token;  // a member name
      } else {
        std::string decoded;
        if (auto st = Read(token, decoded); !st) return Fail(st.error());
        AppendQuoted(out, fn(decoded));
      }
      pos = close + 1;
    } else {
      if (ch == '{' || ch == '[') ++depth;
      if (ch == '}' || ch == ']') --depth;
      out += ch;
      ++pos;
      // A number or literal ends before a delimiter or white space.
      if (depth == 0 && ch != '}' && ch != ']' && pos < text.size() &&
          std::string_view(" \t\r\n,]}").find(text[pos]) == std::string_view::npos) {
        // At depth 0 the value is a bare number or literal, so the loop goes on until its last
        // byte. For "12 tail" the '1' continues, the '2' is followed by a space, and the loop
        // breaks with pos at 2.
        continue;
      }
    }
    // Reached at depth 0 after a top-level string, a closing bracket or the last byte of a bare
    // token: the value is complete.
    if (depth == 0) break;
  }
  if (rest != nullptr) {
    *rest = pos;
    return out;
  }
  // The check above left nothing but white space possible here, and it is kept.
  out.append(text, pos, std::string_view::npos);
  return out;
}

// White space in the input would be copied as it is, on top of what is added here, so the text
// must be compact.
std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  int depth = 0;
  // Reads depth by reference, so the callers change depth before calling it.
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char ch = compact[i];
    switch (ch) {
      case '"': {
        size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        // A string without its closing quote can push end past the text: for `"a\` it reaches 4
        // with a size of 3, and is brought back to 2.
        end = std::min(end, compact.size() - 1);
        out.append(compact, i, end + 1 - i);
        i = end;
        break;
      }
      case '{':
      case '[':
        out += ch;
        // An opening bracket followed at once by a closing one stays on the line as "[]" or "{}",
        // and depth does not change.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the line feed so the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out += ch;
        break;
      case ',':
        out += ch;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace zek::json
