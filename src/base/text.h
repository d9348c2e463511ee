// UTF-8 text helpers with Go's rules: its white-space set, rune decoding
// (an invalid byte is U+FFFD of width 1), Unicode simple lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zek::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte, 0 at the end
};
// Decodes the rune starting at s[pos]. Invalid or short encodings, surrogates
// and overlong forms give {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Decodes the last rune ending at s.size().
DecodedRune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of runes (each invalid byte counts one).
size_t RuneCount(std::string_view s);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0, and the
// Unicode White_Space characters (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
bool IsBlank(std::string_view s);
// Splits around runs of white space (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

// Unicode simple lower/upper-case mapping per rune; invalid bytes kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t LowerRune(char32_t r);
// ASCII-only lower-casing.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Go's strings.EqualFold (Unicode simple folding).
bool EqualFold(std::string_view a, std::string_view b);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsControl(char32_t r);

// The longest prefix of s of at most max_bytes bytes that does not split a
// rune (invalid bytes count as one-byte runes).
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first n runes of s.
std::string_view FirstRunes(std::string_view s, size_t n);

bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace zek::text
