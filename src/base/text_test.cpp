/*
 * Checks the UTF-8 helpers against literal byte strings, so that invalid, cut and overlong
 * sequences are spelled out exactly. The rule fixed by the decoding table, one byte consumed per
 * invalid step, comes back in the counting, trimming, cutting and case-mapping tests. The tests
 * share no state and can run in any order. Adjacent literals such as "\x87" "ABC" must stay split,
 * because a hex escape takes in every hex digit that follows it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zek::text {
namespace {

TEST(Text, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The size tells apart the rows that share U+FFFD: 0 is the end of input, 1 a bad byte, 3 a
  // correctly encoded U+FFFD. Code that looks for errors therefore has to test rune and size
  // together.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD has width 3
      {"\x80", kRuneError, 1},
      {"\xc3", kRuneError, 1},          // cut short
      {"\xe4\xb8", kRuneError, 1},      // cut short
      {"\xc0\x80", kRuneError, 1},      // overlong NUL
      {"\xe0\x9f\xbf", kRuneError, 1},  // overlong
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  auto last = DecodeLastRune("ab\xe4\xb8\xad");
  EXPECT_EQ(last.rune, 0x4E2Du);
  EXPECT_EQ(last.size, 3u);
  // Without its third byte the sequence is not a rune, so only the final \xb8 is reported, with
  // width 1.
  last = DecodeLastRune("ab\xe4\xb8");
  EXPECT_EQ(last.rune, kRuneError);
  EXPECT_EQ(last.size, 1u);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(Text, Validity) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // Long ASCII runs are skipped word by word; what follows them still counts.
  EXPECT_TRUE(
      ValidUTF8("0123456789abcdef\xe4\xb8\xad"
                "0123456789"));
  // The bad byte is at offset 16, directly after an ASCII run. In the next line the cut rune
  // occupies offsets 7 and 8, across an eight-byte boundary.
  EXPECT_FALSE(ValidUTF8("0123456789abcdef\xff"));
  EXPECT_FALSE(ValidUTF8("0123456\xe4\xb8"));
  // Replacement goes byte by byte: the cut pair \xe4\xb8 becomes two U+FFFD, not one.
  EXPECT_EQ(ToValidUTF8("a\xffz\xe4\xb8"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RuneCount("a\xe4\xb8\xad\xff\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(RuneCount(""), 0u);
  std::string s;
  AppendRune(s, 0x4E2D);
  AppendRune(s, 0xD800);    // not a scalar value
  AppendRune(s, 0x110000);  // out of range
  EXPECT_EQ(s, "\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, GoWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // U+200B, U+FEFF and U+180E are invisible but lack the White_Space property, so trimming must
  // leave them in place.
  for (char32_t r : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\u0000', kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(TrimSpace("\u3000\u00a0 hello world\t\n\u2029"), "hello world");
  // An invalid byte decodes to U+FFFD, which is not a space, so it stops the trimming from both
  // sides.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimLeftSpace("  x "), "x ");
  EXPECT_EQ(TrimRightSpace("  x \xc2\xa0"), "  x");
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \u3000\t"));
  EXPECT_FALSE(IsBlank(" \u200b "));
  auto f = Fields("  a b\u3000c\n\nd  ");
  EXPECT_EQ(f, (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo \xc3\x89T\xc3\x89 \xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91 \xd0\x96"),
            "hello \xc3\xa9t\xc3\xa9 \xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1 \xd0\xb6");
  EXPECT_EQ(ToLower("\xe4\xb8\xad\xe6\x96\x87"
                    "ABC"),
            "\xe4\xb8\xad\xe6\x96\x87"
            "abc");
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");  // simple mapping of U+0130, as Go
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  EXPECT_EQ(ToUpper("stra\xc3\x9f"
                    "e"),
            "STRA\xc3\x9f"
            "E");  // simple mapping keeps sharp s
  // The two bytes of the capital letter pass through unchanged; only A to Z are mapped.
  EXPECT_EQ(AsciiLower("\xc3\x89"
                       "Ab"),
            "\xc3\x89"
            "ab");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  // The Kelvin sign takes three bytes and "k" one, so unequal byte lengths do not rule out a match
  // under folding.
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

TEST(Text, Classes) {
  EXPECT_TRUE(IsPrint(U'a'));
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'\u4e2d'));
  // U+00A0 and U+3000 are space separators: graphic, but not printable, since the ASCII space is
  // the one space IsPrint accepts.
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(U'\u3000'));
  EXPECT_FALSE(IsPrint(U'\u200b'));
  EXPECT_FALSE(IsPrint(0x110000));
  EXPECT_TRUE(IsGraphic(U'\u3000'));
  EXPECT_TRUE(IsLetter(U'\u4e2d'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(IsDigit(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(IsControl(U'\u0085'));
  EXPECT_FALSE(IsControl(U'\u00a0'));
}

TEST(Text, Cutting) {
  std::string s = "ab\xe4\xb8\xad\xe6\x96\x87";
  EXPECT_EQ(CutBytes(s, 100), s);
  // The first three-byte rune covers offsets 2 to 4. A limit of 4 would split it, so the cut falls
  // back to 2, while a limit of 5 just fits it.
  EXPECT_EQ(CutBytes(s, 4), "ab");
  EXPECT_EQ(CutBytes(s, 5), "ab\xe4\xb8\xad");
  EXPECT_EQ(CutBytes(s, 0), "");
  EXPECT_EQ(CutBytes("a\xff\xff", 2), "a\xff");
  EXPECT_EQ(FirstRunes(s, 3), "ab\xe4\xb8\xad");
  EXPECT_EQ(FirstRunes(s, 10), s);
}

TEST(Text, StringHelpers) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  // An empty separator splits between runes, not between bytes.
  EXPECT_EQ(Split("a\xe4\xb8\xad", ""), (std::vector<std::string>{"a", "\xe4\xb8\xad"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  // An empty search text changes nothing here, whereas Go's strings.ReplaceAll would insert the
  // replacement around every rune.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasPrefix("a", "ab"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
}

}  // namespace
}  // namespace zek::text
