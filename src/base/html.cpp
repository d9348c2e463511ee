#include "base/html.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace zek::html {
namespace {

struct Entity {
  std::string_view name;
  char32_t first, second;
};

constexpr Entity kEntities[] = {
#include "base/html_entities.inc"
};

// The longest name that stands without ";".
constexpr size_t kLongestWithoutSemicolon = 6;

// What 0x80-0x9F mean in Windows-1252, where references to them come from.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const Entity* Find(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Resolves the reference at s[0] == '&' into out; the bytes consumed.
size_t Reference(std::string_view s, std::string& out) {
  if (s.size() <= 1) {
    out += '&';
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#" and one more character
      out += '&';
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    // The value wraps as a 32-bit rune does; a wrapped value is as valid
    // as any other.
    uint32_t x = 0;
    while (i < s.size()) {
      char c = s[i++];
      if (hex) {
        if (c >= '0' && c <= '9') {
          x = 16 * x + static_cast<uint32_t>(c - '0');
          continue;
        }
        if (c >= 'a' && c <= 'f') {
          x = 16 * x + static_cast<uint32_t>(c - 'a' + 10);
          continue;
        }
        if (c >= 'A' && c <= 'F') {
          x = 16 * x + static_cast<uint32_t>(c - 'A' + 10);
          continue;
        }
      } else if (c >= '0' && c <= '9') {
        x = 10 * x + static_cast<uint32_t>(c - '0');
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digit
      out += '&';
      return 1;
    }
    auto r = static_cast<int32_t>(x);
    char32_t rune;
    if (r >= 0x80 && r <= 0x9F) {
      rune = kWindows1252[r - 0x80];
    } else if (r <= 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      rune = text::kRuneError;
    } else {
      rune = static_cast<char32_t>(r);
    }
    text::AppendRune(out, rune);
    return i;
  }
  // The longest run of letters and digits, with a ";" after it.
  while (i < s.size()) {
    char c = s[i++];
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const Entity* e = Find(name)) {
      text::AppendRune(out, e->first);
      if (e->second != 0) text::AppendRune(out, e->second);
      return i;
    }
    // A legacy name at the start of a longer one ("&notit;" is "¬it;").
    size_t longest = std::min(name.size() - 1, kLongestWithoutSemicolon);
    for (size_t j = longest; j > 1; --j) {
      const Entity* e = Find(name.substr(0, j));
      if (e != nullptr && e->second == 0) {
        text::AppendRune(out, e->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string UnescapeString(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  size_t i = amp;
  while (i < s.size()) {
    if (s[i] == '&') {
      i += Reference(s.substr(i), out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace zek::html
