/*
 * Handles UTF-8 text held in byte strings. The functions that work by character step through the
 * text by the size DecodeRune returns. A malformed byte comes back as kRuneError with size 1,
 * while the same character properly encoded is longer, and callers use that difference to tell
 * damage from content. Size 0 comes back only at the end of the text, so a loop that tests its
 * position first moves on at each turn. ASCII is mostly handled directly, and ICU supplies case
 * and categories for the rest.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstring>

namespace zek::text {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Checks the length too, so a sequence cut short by the end of the text is an error and not a
  // read past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes, so they fall through to the
  // error at the end. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    if (c0 == 0xE0 && p[1] < 0xA0) return {kRuneError, 1};   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && p[1] < 0x90) return {kRuneError, 1};   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return {kRuneError, 1};  // above U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  // A character has at most four bytes, so the search for its lead byte goes back no further than
  // that.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto d = DecodeRune(s, start);
  // The character must end exactly where s ends. For the bytes C3 A9 80 the search reaches C3,
  // which decodes with size 2 instead of 3, so the stray last byte alone is reported as an error.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy reads the eight bytes at any alignment. A top bit set in one of them means a
      // non-ASCII byte, and the code below goes on from i.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    // Takes the ASCII bytes in front of the one that stopped the fast loop, or a tail shorter than
    // eight bytes.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      // Each bad byte gets its own replacement, so the result can outgrow the reserved size: FF FE
      // becomes six bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // A malformed byte counts as one rune.
      i += DecodeRune(s, i).size;
    }
  }
  return n;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = DecodeRune(s, i);
    if (!IsSpace(d.rune) || (d.rune == kRuneError)) break;
    i += d.size;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

bool IsBlank(std::string_view s) { return TrimLeftSpace(s).empty(); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  // True while a word that began at start is open. Spaces outside a word add nothing, so " a  b "
  // gives "a" and "b". The views point into the memory of s, which must outlive them.
  bool in = false;
  while (i < s.size()) {
    auto d = DecodeRune(s, i);
    bool sp = IsSpace(d.rune);
    if (sp && in) {
      out.push_back(s.substr(start, i - start));
      in = false;
    } else if (!sp && !in) {
      start = i;
      in = true;
    }
    i += d.size;
  }
  // A word that runs to the end of s has no space to close it.
  if (in) out.push_back(s.substr(start));
  return out;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

namespace {
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[i]);  // invalid bytes are kept as they are
    } else {
      // The mapped character may need more or fewer bytes than the original, so the text is
      // encoded anew and not changed in place.
      AppendRune(out, f(d.rune));
    }
    i += d.size;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    // This mapping gives one code point for one, so "ß" stays "ß" and does not become "SS".
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
  });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 on are left alone, which keeps UTF-8 sequences intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own position, because characters that fold alike can differ in size: the
  // Kelvin sign U+212A takes three bytes and "k" one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto x = DecodeRune(a, i);
    auto y = DecodeRune(b, j);
    i += x.size;
    j += y.size;
    if (x.rune == y.rune) continue;
    if (u_foldCase(static_cast<UChar32>(x.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both texts must be used up; otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return u_isalpha(static_cast<UChar32>(r)) != 0 && (U_GET_GC_MASK(r) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Decimal digits of other scripts count, but fractions and Roman numerals do not.
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  // Adds the space separators beyond ASCII, such as U+00A0, which IsPrint refuses.
  return (U_GET_GC_MASK(r) & U_GC_ZS_MASK) != 0;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  uint32_t m = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (m & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < max_bytes) {
    auto d = DecodeRune(s, i);
    // A character that would cross the limit is left out whole: "aé" has three bytes, and cut to
    // two it gives "a".
    if (i + d.size > max_bytes) break;
    i += d.size;
  }
  return s.substr(0, i);
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// substr stops at the end of s, so a prefix longer than s simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The sizes are compared first, since the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start without moving it, and the loop below would not end.
  // The text is split into single characters instead.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      auto d = DecodeRune(s, i);
      out.emplace_back(s.substr(i, d.size));
      i += d.size;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "", and an empty
      // s gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at start again and again.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // Goes on behind the match in s, so inserted text is not searched: replacing "a" by "aa" turns
    // "aba" into "aabaa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace zek::text
