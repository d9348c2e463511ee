/*
 * Splits Go source text into tokens and lexical errors in one forward pass. Run skips blanks and
 * comments, picks a reader by the rune it stands on, and records the byte range that reader
 * consumed. The readers share one cursor (ch_, off_, pos_), moved by Next, and each leaves it on
 * the first rune it did not take. An error is added to the list and reading goes on, so one pass
 * can report several. Inserted semicolons are not tokens of their own: they are marked on the
 * token before the line end, which is why SkipSpace looks back at the last token.
 */
#include "writegate/goscan.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"

namespace zek::writegate::goscan {

namespace {

constexpr std::string_view kKeywords[] = {"break",  "case",        "chan", "const",   "continue", "default", "defer",
                                          "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
                                          "import", "interface",   "map",  "package", "range",    "return",  "select",
                                          "struct", "switch",      "type", "var"};

// Go's operators and punctuation, longest first where prefixes overlap.
constexpr std::string_view kOps[] = {"<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=",
                                     ">=",  ":=",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>",
                                     "&^",  "+",   "-",   "*",   "/",  "%",  "&",  "|",  "^",  "<",  ">",  "=",
                                     "!",   "~",   "(",   ")",   "[",  "]",  "{",  "}",  ",",  ".",  ":"};

bool IsDecimal(int c) { return c >= '0' && c <= '9'; }
// Sets the bit 0x20, so 'X' (0x58) gives 'x' (0x78). No rune but an ASCII letter yields an ASCII
// letter, and -1 stays -1, so callers may compare the result with letters without testing c first.
int Lower(int c) { return ('a' - 'A') | c; }
bool IsHex(int c) { return IsDecimal(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
// Gives 16 for anything that is no hexadecimal digit, the end of the text included; that is at
// least any base in use, so `d >= base` catches it.
int DigitVal(int c) {
  if (IsDecimal(c)) return c - '0';
  if (Lower(c) >= 'a' && Lower(c) <= 'f') return Lower(c) - 'a' + 10;
  return 16;
}

// A printable rune is shown as well as numbered: '#' gives U+0023 '#'.
std::string FormatU(char32_t r) {
  std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (text::IsPrint(r)) {
    s += " '";
    text::AppendRune(s, r);
    s += "'";
  }
  return s;
}

// Swaps the first and last byte of Quote's result for single quotes, so it relies on Quote putting
// a one-byte mark at each end.
std::string QuoteRune(int c) {
  if (c < 0) return "EOF";
  std::string s;
  text::AppendRune(s, static_cast<char32_t>(c));
  std::string q = Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Holds a view of the source, which must outlive the lexer; tokens and errors carry byte offsets
// into it, not copies of the text.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Gives its result away by moving out_, so a Lexer serves for one run.
  Scan Run() {
    // A byte order mark is allowed at the very start. Offsets still count from the first byte of
    // the text, so the first token then starts at 3 or later.
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    Next();
    for (;;) {
      SkipSpace();
      if (ch_ < 0) break;
      size_t start = off_;
      Kind kind = Kind::kOp;
      if (IsLetter(ch_)) {
        while (IsLetter(ch_) || IsDigit(ch_)) Next();
        // Looked up once the whole word is read, so "format" is not taken for "for".
        kind = IsKeyword(src_.substr(start, off_ - start)) ? Kind::kKeyword : Kind::kIdent;
      } else if (IsDecimal(ch_) || (ch_ == '.' && IsDecimal(Peek()))) {
        kind = Number();
      } else if (ch_ == '"') {
        // Steps past the opening quote; the readers of strings and runes expect that and find the
        // quote again at off_ - 1.
        Next();
        String();
        kind = Kind::kString;
      } else if (ch_ == '`') {
        Next();
        RawString();
        kind = Kind::kString;
      } else if (ch_ == '\'') {
        Next();
        Rune();
        kind = Kind::kChar;
      } else if (ch_ == ';') {
        Next();
        kind = Kind::kSemicolon;
      } else {
        std::string_view rest = src_.substr(off_);
        bool found = false;
        for (std::string_view op : kOps) {
          if (rest.starts_with(op)) {
            // The operators are ASCII, so one Next per byte passes exactly the operator and keeps
            // ch_ and off_ in step.
            for (size_t i = 0; i < op.size(); ++i) Next();
            found = true;
            break;
          }
        }
        if (!found) {
          // Next has already reported a byte order mark, NUL or invalid byte when it reached it; a
          // second error for the same offset is held back here.
          if (ch_ != 0xFEFF && ch_ != 0 && !invalid_) Error(off_, "illegal character " + FormatU(ch_));
          Next();
          // No token is recorded, so the token before the bad rune stays the last one and can
          // still get the semicolon of this line.
          continue;
        }
      }
      // off_ is now the first byte after the token: the range is half open.
      out_.tokens.push_back(Token{kind, start, off_});
    }
    // The end of the file ends a line too.
    if (!out_.tokens.empty()) {
      Token& t = out_.tokens.back();
      if (Triggers(t)) {
        t.auto_semi = true;
        t.semi = src_.size();
      }
    }
    return std::move(out_);
  }

 private:
  // Reads the rune at pos_ into ch_ (-1 at the end); reports NUL, invalid
  // UTF-8 and a byte order mark past the start.
  void Next() {
    // At the end of the text off_ becomes src_.size(), so a token that reaches the end gets the
    // right end offset. Further calls there change nothing.
    off_ = pos_;
    invalid_ = false;
    if (pos_ >= src_.size()) {
      ch_ = -1;
      return;
    }
    auto d = text::DecodeRune(src_, pos_);
    ch_ = static_cast<int>(d.rune);
    if (ch_ == 0) {
      Error(off_, "illegal character NUL");
    } else if (d.rune == text::kRuneError && d.size == 1) {
      Error(off_, "illegal UTF-8 encoding");
      invalid_ = true;
    } else if (ch_ == 0xFEFF && off_ > 0) {
      Error(off_, "illegal byte order mark");
    }
    pos_ += d.size;
  }
  // Looks at one byte, not one rune, which is enough because callers compare it with ASCII
  // characters.
  int Peek() const { return pos_ < src_.size() ? static_cast<unsigned char>(src_[pos_]) : -1; }
  static bool IsLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (c >= 0x80 && text::IsLetter(static_cast<char32_t>(c)));
  }
  static bool IsDigit(int c) { return IsDecimal(c) || (c >= 0x80 && text::IsDigit(static_cast<char32_t>(c))); }
  void Error(size_t off, std::string msg) { out_.errors.push_back(LexError{off, std::move(msg)}); }

  // Go's rule for which tokens end a statement at a line end. After `x +` no semicolon comes, so
  // the expression goes on in the next line; after `x++` or `)` one does.
  bool Triggers(const Token& t) const {
    switch (t.kind) {
      case Kind::kIdent:
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kImag:
      case Kind::kChar:
      case Kind::kString:
        return true;
      case Kind::kKeyword: {
        std::string_view w = src_.substr(t.start, t.end - t.start);
        return w == "break" || w == "continue" || w == "fallthrough" || w == "return";
      }
      case Kind::kOp: {
        std::string_view w = src_.substr(t.start, t.end - t.start);
        return w == "++" || w == "--" || w == ")" || w == "]" || w == "}";
      }
      case Kind::kSemicolon:
        return false;
    }
    return false;
  }

  // White space and comments, remembering where the first line end after
  // the last token lies.
  void SkipSpace() {
    for (;;) {
      if (ch_ == ' ' || ch_ == '\t' || ch_ == '\r') {
        Next();
      } else if (ch_ == '\n') {
        NoteLineEnd(off_);
        Next();
      } else if (ch_ == '/' && Peek() == '/') {
        // The comment runs to the line end, so the semicolon goes before it: in `x // note` it
        // lies at 2. The newline is left for the next turn, whose note then has no effect.
        NoteLineEnd(off_);
        while (ch_ >= 0 && ch_ != '\n') Next();
      } else if (ch_ == '/' && Peek() == '*') {
        size_t start = off_;
        Next();
        Next();
        bool closed = false;
        while (ch_ >= 0) {
          // A block comment with a newline in it acts as a line end, placed at the comment's
          // start; one within a line does not.
          if (ch_ == '\n') NoteLineEnd(start);
          if (ch_ == '*' && Peek() == '/') {
            Next();
            Next();
            closed = true;
            break;
          }
          Next();
        }
        if (!closed) Error(start, "comment not terminated");
      } else {
        return;
      }
    }
  }
  void NoteLineEnd(size_t at) {
    if (out_.tokens.empty()) return;
    Token& t = out_.tokens.back();
    // The first line end after a token wins; blank lines and comments further down do not move the
    // semicolon.
    if (!t.auto_semi && Triggers(t)) {
      t.auto_semi = true;
      t.semi = at;
    }
  }

  // Reads digits and underscores and returns what it saw as bits: 1 for a digit, 2 for an
  // underscore. Up to base 10 it takes every decimal digit and notes in `invalid` the offset of
  // the first one too large for the base, so `0b12` is read whole with `invalid` at the 2.
  int Digits(int base, long& invalid) {
    int digsep = 0;
    if (base <= 10) {
      int max = '0' + base;
      while (IsDecimal(ch_) || ch_ == '_') {
        int ds = 1;
        if (ch_ == '_') {
          ds = 2;
        } else if (ch_ >= max && invalid < 0) {
          invalid = static_cast<long>(off_);
        }
        digsep |= ds;
        Next();
      }
    } else {
      while (IsHex(ch_) || ch_ == '_') {
        digsep |= ch_ == '_' ? 2 : 1;
        Next();
      }
    }
    return digsep;
  }

  static std::string LitName(int prefix) {
    switch (prefix) {
      case 'x':
        return "hexadecimal literal";
      case 'o':
      case '0':
        return "octal literal";
      case 'b':
        return "binary literal";
    }
    return "decimal literal";
  }

  // Returns the index of the first misplaced underscore, or -1. `d` holds the class of the last
  // character: '0' for a digit, '_' or '.' for anything else. A base prefix counts as a digit, so
  // `0x_1` passes; `1__2` gives 2 and `1_.5` gives 1.
  static long InvalidSep(std::string_view x) {
    int x1 = ' ', d = '.';
    size_t i = 0;
    if (x.size() >= 2 && x[0] == '0') {
      x1 = Lower(x[1]);
      if (x1 == 'x' || x1 == 'o' || x1 == 'b') {
        d = '0';
        i = 2;
      }
    }
    for (; i < x.size(); ++i) {
      int p = d;
      d = static_cast<unsigned char>(x[i]);
      if (d == '_') {
        if (p != '0') return static_cast<long>(i);
      } else if (IsDecimal(d) || (x1 == 'x' && IsHex(d))) {
        d = '0';
      } else {
        if (p == '_') return static_cast<long>(i) - 1;
        d = '.';
      }
    }
    if (d == '_') return static_cast<long>(x.size()) - 1;
    return -1;
  }

  Kind Number() {
    size_t start = off_;
    Kind kind = Kind::kOp;
    int base = 10, prefix = 0, digsep = 0;
    long invalid = -1;
    if (ch_ != '.') {
      kind = Kind::kInt;
      if (ch_ == '0') {
        Next();
        switch (Lower(ch_)) {
          case 'x':
            Next();
            base = 16, prefix = 'x';
            break;
          case 'o':
            Next();
            base = 8, prefix = 'o';
            break;
          case 'b':
            Next();
            base = 2, prefix = 'b';
            break;
          default:
            base = 8, prefix = '0';
            // The leading 0 is itself a digit, so a lone `0` does not count as having none.
            digsep = 1;
        }
      }
      digsep |= Digits(base, invalid);
    }
    if (ch_ == '.') {
      kind = Kind::kFloat;
      if (prefix == 'o' || prefix == 'b') Error(off_, "invalid radix point in " + LitName(prefix));
      Next();
      digsep |= Digits(base, invalid);
    }
    if ((digsep & 1) == 0) Error(off_, LitName(prefix) + " has no digits");
    // In a hexadecimal literal Digits has already taken any 'e' as a digit: `0x1e` is the integer
    // 30, not an exponent.
    int e = Lower(ch_);
    if (e == 'e' || e == 'p') {
      if (e == 'e' && prefix != 0 && prefix != '0') {
        Error(off_, QuoteRune(ch_) + " exponent requires decimal mantissa");
      } else if (e == 'p' && prefix != 'x') {
        Error(off_, QuoteRune(ch_) + " exponent requires hexadecimal mantissa");
      }
      Next();
      kind = Kind::kFloat;
      if (ch_ == '+' || ch_ == '-') Next();
      long none = -1;
      // Exponent digits are decimal whatever the mantissa's base, as in `0x1p10`.
      int ds = Digits(10, none);
      digsep |= ds;
      if ((ds & 1) == 0) Error(off_, "exponent has no digits");
    } else if (prefix == 'x' && kind == Kind::kFloat) {
      Error(off_, "hexadecimal mantissa requires a 'p' exponent");
    }
    if (ch_ == 'i') {
      kind = Kind::kImag;
      Next();
    }
    std::string_view lit = src_.substr(start, off_ - start);
    // Waits until the kind is known: `08` is a bad octal integer, but `08.5` is a valid decimal
    // float.
    if (kind == Kind::kInt && invalid >= 0) {
      Error(static_cast<size_t>(invalid),
            "invalid digit " + QuoteRune(src_[static_cast<size_t>(invalid)]) + " in " + LitName(prefix));
    }
    if (digsep & 2) {
      long i = InvalidSep(lit);
      if (i >= 0) Error(start + static_cast<size_t>(i), "'_' must separate successive digits");
    }
    return kind;
  }

  // Called on the rune after the backslash. On failure the offending rune is left unread, so the
  // closing quote in "\x4" still ends the string.
  bool Escape(int quote) {
    size_t off = off_;
    int n = 0;
    uint32_t base = 0, max = 0;
    switch (ch_) {
      case 'a':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case 'v':
      case '\\':
        Next();
        return true;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // The first octal digit is part of the value, so there is no Next here. `\377` is 255 and
        // passes; `\400` is 256 and fails.
        n = 3, base = 8, max = 255;
        break;
      case 'x':
        Next();
        n = 2, base = 16, max = 255;
        break;
      case 'u':
        Next();
        n = 4, base = 16, max = 0x10FFFF;
        break;
      case 'U':
        Next();
        n = 8, base = 16, max = 0x10FFFF;
        break;
      default:
        if (ch_ == quote) {
          Next();
          return true;
        }
        Error(off, ch_ < 0 ? "escape sequence not terminated" : "unknown escape sequence");
        return false;
    }
    uint32_t x = 0;
    for (; n > 0; --n) {
      uint32_t d = static_cast<uint32_t>(DigitVal(ch_));
      if (ch_ < 0 || d >= base) {
        Error(off_, ch_ < 0 ? "escape sequence not terminated"
                            : "illegal character " + FormatU(static_cast<char32_t>(ch_)) + " in escape sequence");
        return false;
      }
      // Eight hexadecimal digits fill 32 bits exactly, so x cannot wrap before the range test.
      x = x * base + d;
      Next();
    }
    if (x > max || (x >= 0xD800 && x < 0xE000)) {
      Error(off, "escape sequence is invalid Unicode code point");
      return false;
    }
    return true;
  }

  // Counts the runes between the quotes, an escape as one: '' gives 0 and 'ab' gives 2, both
  // illegal. `valid` keeps a literal with a bad escape from being reported a second time.
  void Rune() {
    size_t off = off_ - 1;
    bool valid = true;
    int n = 0;
    for (;;) {
      int c = ch_;
      // The newline is not consumed, so SkipSpace still sees the line end and can insert the
      // semicolon.
      if (c == '\n' || c < 0) {
        if (valid) Error(off, "rune literal not terminated");
        valid = false;
        break;
      }
      Next();
      if (c == '\'') break;
      ++n;
      if (c == '\\' && !Escape('\'')) valid = false;
    }
    if (valid && n != 1) Error(off, "illegal rune literal");
  }

  void String() {
    size_t off = off_ - 1;
    for (;;) {
      int c = ch_;
      if (c == '\n' || c < 0) {
        Error(off, "string literal not terminated");
        break;
      }
      Next();
      if (c == '"') break;
      // The result is not needed: Escape has reported the error, and reading goes on to the
      // closing quote. An escaped quote is consumed there and does not end the string.
      if (c == '\\') Escape('"');
    }
  }

  // Backslashes and newlines are plain text here, so a newline inside a raw string ends no line.
  void RawString() {
    size_t off = off_ - 1;
    for (;;) {
      int c = ch_;
      if (c < 0) {
        Error(off, "raw string literal not terminated");
        break;
      }
      Next();
      if (c == '`') break;
    }
  }

  std::string_view src_;
  size_t pos_ = 0;  // byte after ch_
  size_t off_ = 0;  // byte of ch_
  int ch_ = -1;
  // Set while ch_ stands for a byte that did not decode.
  bool invalid_ = false;
  Scan out_;
};

}  // namespace

bool IsKeyword(std::string_view word) {
  for (std::string_view k : kKeywords) {
    if (k == word) return true;
  }
  return false;
}

Scan Tokenize(std::string_view src) { return Lexer(src).Run(); }

}  // namespace zek::writegate::goscan
