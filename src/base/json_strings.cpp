#include "base/json_strings.h"

#include "base/json.h"

namespace zek::json {

Result<std::string> MapStrings(std::string_view text, const std::function<std::string(std::string_view)>& fn,
                               size_t* rest) {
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
      size_t close = pos + 1;
      while (text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      std::string_view token = text.substr(pos, close + 1 - pos);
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
        continue;
      }
    }
    if (depth == 0) break;
  }
  if (rest != nullptr) {
    *rest = pos;
    return out;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

}  // namespace zek::json
