/*
 * Reads and writes JSON text, building a tree only when a caller asks for one. The reader is a
 * cursor over the text: reading calls skip white space, look at one byte, then consume a token or
 * fail. Containers are walked by an enter call and then one next call per member until it answers
 * false; depth_ and first_ track that nesting together. Value is the generic tree, read and
 * written by recursive functions on top of the cursor and the appending writer. Compacting
 * validates with the same reader first, then shares the writer's string escapes.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/json_strings.h"
#include "base/text.h"

namespace zek::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes the writer copies into a string unchanged: printable ASCII other
// than " \ < > &, and DEL.
struct PlainTable {
  // Starts out all false, so control bytes and everything from 0x80 up leave the plain run and
  // reach the escaping code. The vector loop of SkipPlain tests the same set by comparisons; a
  // change to one must be made in the other.
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = false;
    plain[static_cast<int>('\\')] = false;
    plain[static_cast<int>('<')] = false;
    plain[static_cast<int>('>')] = false;
    plain[static_cast<int>('&')] = false;
  }
};
constexpr PlainTable kWritePlain;

inline bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence of two or more bytes at p (p < end,
// *p >= 0x80), or 0 when the byte at p starts no valid sequence. The same
// rules as text::DecodeRune: no overlong forms, no surrogates, nothing above
// U+10FFFF.
inline int Utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t n = static_cast<size_t>(end - p);
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid instead of being read past the end.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c <= 0xDF) return cont(1) ? 2 : 0;
  if (c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    // ED A0 80 would decode to U+D800, the first surrogate, so after ED the second byte must stay
    // below A0.
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The position of the first byte in [p, end) that interrupts a plain run of
// a string: for the reader " \ a control byte or any byte >= 0x80; for the
// writer also < > &.
template <bool kWriter>
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Whole blocks only, so a load never passes the end; the last 0 to 15 bytes go to the byte loop
  // below.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes below 0x20 and bytes >= 0x80 (negative) both hit.
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, bslash));
    if constexpr (kWriter) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    int bits = _mm_movemask_epi8(m);
    // Bit i of the mask stands for byte i of the block, so the lowest set bit is the first hit:
    // with bits 3 and 5 set, the result is p + 3.
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  if constexpr (kWriter) {
    while (p < end && kWritePlain.plain[*p]) ++p;
  } else {
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  }
  return p;
}

inline const unsigned char* SkipWritePlain(const unsigned char* p, const unsigned char* end) {
  return SkipPlain<true>(p, end);
}
inline const unsigned char* SkipReadPlain(const unsigned char* p, const unsigned char* end) {
  return SkipPlain<false>(p, end);
}

void AppendU(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xf], kHex[(v >> 8) & 0xf], kHex[(v >> 4) & 0xf], kHex[v & 0xf]};
  out.append(buf, 6);
}

// At a byte >= 0x80 of a string being written: steps over the valid
// characters from there, flushing the run and writing an escape for U+2028,
// U+2029 and each invalid byte (\ufffd). Returns the first position that is
// ASCII (or the end).
inline const unsigned char* WriteNonAscii(std::string& out, const unsigned char*& run, const unsigned char* p,
                                          const unsigned char* end) {
  while (p < end && *p >= 0x80) {
    int n = Utf8SeqLen(p, end);
    const char* esc = nullptr;
    // Only one byte is stepped over, so the next one gets its own chance to start a character. A
    // truncated E4 B8 therefore gives two replacement escapes, not one.
    if (n == 0) {
      esc = "\\ufffd";
      n = 1;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      esc = p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    }
    if (esc != nullptr) {
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      // The three possible escapes are all six characters long, which is what the fixed length
      // relies on.
      out.append(esc, 6);
      // The caller's run start moves past the escaped bytes. Without this they would be copied a
      // second time, raw, at the next flush.
      run = p + n;
    }
    p += n;
  }
  return p;
}

// The character that begins `s`, in single quotes for syntax errors: the
// whole UTF-8 character ('é', '\ufeff'), or a byte that begins none as
// '\xff'.
std::string QuoteChar(std::string_view s) {
  if (s.empty()) return "''";
  // Both quote characters are handled ahead of Quote, which escapes for double quotes: it would
  // leave a single quote bare and put a needless backslash before a double one. For the rest, its
  // outer quotes are cut off and replaced.
  if (s[0] == '\'') return "'\\''";
  if (s[0] == '"') return "'\"'";
  std::string q = Quote(s.substr(0, text::DecodeRune(s).size));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still make it grow. s must not point into
  // out, because growing can move the buffer.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // run marks the first byte not yet copied. Plain bytes are only passed over and then appended in
  // one piece when an escape or the end is reached, so every branch that writes an escape must
  // also move run past the escaped input.
  const auto* run = p;
  while (p < end) {
    p = SkipWritePlain(p, end);
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\b':
          out.append("\\b", 2);
          break;
        case '\f':
          out.append("\\f", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default:
          AppendU(out, c);
          break;  // other control bytes and < > &
      }
      run = ++p;
      continue;
    }
    p = WriteNonAscii(out, run, p, end);
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out.push_back('"');
}

namespace detail {
std::string QuotedKey(std::string_view name) {
  // Gives the whole key token ready to append, so the name id becomes "id": with the colon and no
  // space.
  std::string out;
  AppendQuoted(out, name);
  out.push_back(':');
  return out;
}
}  // namespace detail

void Writer::Int(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) { AppendFloatJSON(out_, v); }

void Writer::Float(float v) { AppendFloat32JSON(out_, v); }

void Writer::String(std::string_view s) { AppendQuoted(out_, s); }

void Writer::RawValue(std::string_view json) {
  // An empty raw value would leave a member without a value and break the surrounding text, so
  // null stands in for it.
  if (json.empty()) {
    out_ += "null";
    return;
  }
  size_t mark = out_.size();
  if (!Compact(out_, json)) {
    // Not valid JSON: keep the output valid by writing the bytes as a string.
    out_.resize(mark);
    AppendQuoted(out_, json);
  }
}

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view text, Mode mode)
    : text_(text), mode_(mode), max_depth_(mode == Mode::kStrict ? 64 : 1000) {}

// Returns NUL at the end, but a NUL byte in the text looks the same. Code that must tell them
// apart compares pos_ with the size.
char Reader::Peek() {
  const size_t n = text_.size();
  while (pos_ < n && IsSpaceByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < n ? text_[pos_] : '\0';
}

bool Reader::AtEnd() {
  Peek();
  return pos_ >= text_.size();
}

Status Reader::EndOfInput() { return Fail(Error("unexpected end of JSON input")); }

Status Reader::SyntaxError(std::string_view context) {
  // Callers set pos_ to the offending byte and need not test for the end themselves: a text that
  // stops early gets the end-of-input message from here.
  if (pos_ >= text_.size()) return EndOfInput();
  return Fail(Error("invalid character " + QuoteChar(text_.substr(pos_)) + " " + std::string(context)));
}

Status Reader::Depth() {
  // Counts the level before comparing, so 64 nested containers pass in strict mode and the 65th
  // fails. This also bounds the recursion of SkipValue and ReadGeneric.
  if (++depth_ > max_depth_) return Fail(Error("json: exceeded max depth"));
  return Ok();
}

bool Reader::ConsumeNull() {
  // Compares four bytes and does not look at what follows: in nullx the x is left for the next
  // call to refuse.
  if (Peek() == 'n' && text_.compare(pos_, 4, "null") == 0) {
    pos_ += 4;
    return true;
  }
  return false;
}

Error Reader::TypeError(std::string_view want) {
  std::string got = "value";
  switch (Peek()) {
    case '"':
      got = "string";
      break;
    case '{':
      got = "object";
      break;
    case '[':
      got = "array";
      break;
    case 't':
    case 'f':
      got = "bool";
      break;
    case 'n':
      got = "null";
      break;
    // Whatever is left is called a number. Mismatch gets here only after SkipValue has accepted
    // the value, so no stray character can be named that way.
    default:
      got = "number";
      break;
  }
  std::string where = ctx_record_.empty() ? "" : " in " + std::string(ctx_record_);
  return Error("json: cannot unmarshal " + got + " into value of type " + std::string(want) + where);
}

Error Reader::Mismatch(std::string_view want) {
  // A malformed value is reported as such before its type is.
  size_t pos = pos_;
  // The trial run of SkipValue moves the cursor and may fail deep inside containers, so position,
  // depth and levels are all put back. TypeError then peeks at the value's first byte again. For
  // example, [1, read as a string reports the early end, not an array.
  int depth = depth_;
  size_t levels = first_.size();
  Status st = SkipValue();
  pos_ = pos;
  depth_ = depth;
  first_.resize(levels);
  if (!st) return st.error();
  return TypeError(want);
}

Error Reader::UnknownField(std::string_view name) { return Error("json: unknown field " + Quote(name)); }

Error Reader::DuplicateField(std::string_view name) { return Error("json: duplicate field " + Quote(name)); }

// Decodes the string into out, or only checks it when out is null. Leaves pos_ after the closing
// quote on success and on the offending byte, or at the end, on failure. As in the writer, run is
// the start of the bytes not yet copied.
Status Reader::ScanString(std::string* out) {
  // At the opening quote.
  ++pos_;
  if (out != nullptr) out->clear();
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = base + text_.size();
  const auto* p = base + pos_;
  const auto* run = p;
  auto flush = [&] {
    if (out != nullptr) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  for (;;) {
    p = SkipReadPlain(p, end);
    if (p >= end) {
      pos_ = text_.size();
      return EndOfInput();
    }
    unsigned char b = *p;
    if (b == '"') {
      flush();
      pos_ = static_cast<size_t>(p + 1 - base);
      return Ok();
    }
    if (b >= 0x80) {
      // Valid characters stay in the run; each invalid byte becomes U+FFFD.
      do {
        int n = Utf8SeqLen(p, end);
        if (n > 0) {
          p += n;
          // In a do-while loop, continue goes to the condition, so scanning carries on only while
          // non-ASCII bytes follow.
          continue;
        }
        flush();
        if (out != nullptr) out->append("\xEF\xBF\xBD", 3);
        run = ++p;
      } while (p < end && *p >= 0x80);
      continue;
    }
    if (b < 0x20) {
      pos_ = static_cast<size_t>(p - base);
      return SyntaxError("in string literal");
    }
    // A backslash escape.
    flush();
    ++p;
    if (p >= end) {
      pos_ = text_.size();
      return EndOfInput();
    }
    char e = static_cast<char>(*p++);
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        // p has already moved past the escape letter; one step back makes the message name it,
        // such as the q of \q.
        pos_ = static_cast<size_t>(p - 1 - base);
        return SyntaxError("in string escape code");
    }
    if (simple != 0) {
      if (out != nullptr) out->push_back(simple);
      run = p;
      continue;
    }
    auto hex4 = [&](const unsigned char* at, unsigned& v) {
      v = 0;
      for (int k = 0; k < 4; ++k) {
        if (at + k >= end) return -1;  // cut short
        unsigned char h = at[k];
        v <<= 4;
        if (h >= '0' && h <= '9')
          v |= h - '0';
        else if (h >= 'a' && h <= 'f')
          v |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F')
          v |= h - 'A' + 10;
        else
          return k;
      }
      return 4;
    };
    unsigned v = 0;
    int got = hex4(p, v);
    if (got != 4) {
      if (got < 0) {
        pos_ = text_.size();
        return EndOfInput();
      }
      pos_ = static_cast<size_t>(p + got - base);
      return SyntaxError("in \\u hexadecimal character escape");
    }
    p += 4;
    char32_t r = v;
    if (v >= 0xD800 && v < 0xDC00) {
      unsigned lo = 0;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, lo) == 4 && lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        p += 6;
      } else {
        r = text::kRuneError;  // a lone surrogate
      }
    } else if (v >= 0xDC00 && v < 0xE000) {
      r = text::kRuneError;
    }
    if (out != nullptr) text::AppendRune(*out, r);
    run = p;
  }
}

Status Reader::ReadString(std::string& out) {
  char c = Peek();
  if (c != '"') return NotA("string");
  return ScanString(&out);
}

Status Reader::NotA(std::string_view want) {
  if (pos_ >= text_.size()) return EndOfInput();
  char c = text_[pos_];
  // These bytes can begin a JSON value, so the complaint is about its type, after Mismatch has
  // checked its syntax. Any other byte is a syntax error.
  if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9')) {
    return Fail(Mismatch(want));
  }
  return SyntaxError("looking for beginning of value");
}

Status Reader::ScanLiteral(std::string_view word) {
  // At the literal's first byte, which matched.
  const size_t n = text_.size();
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= n) {
      pos_ = n;
      return EndOfInput();
    }
    // Stops at the first difference: trux moves pos_ by 3 and reports 'x' where 'e' was expected.
    if (text_[pos_ + k] != word[k]) {
      pos_ += k;
      return SyntaxError(std::string("in literal ") + std::string(word) + " (expecting " + QuoteChar(word.substr(k)) +
                         ")");
    }
  }
  pos_ += word.size();
  return Ok();
}

Status Reader::ReadBool(bool& out) {
  char c = Peek();
  if (c == 't') {
    ZEK_TRY(ScanLiteral("true"));
    out = true;
    return Ok();
  }
  if (c == 'f') {
    ZEK_TRY(ScanLiteral("false"));
    out = false;
    return Ok();
  }
  return NotA("bool");
}

// Checks the JSON number grammar and returns a view into the input, without converting anything.
// Each failure sets pos_ to the byte where a digit was needed.
Status Reader::ScanNumber(std::string_view& literal) {
  size_t start = pos_;
  const size_t n = text_.size();
  const char* s = text_.data();
  auto digit = [&](size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
  size_t i = pos_;
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) {
    pos_ = i;
    if (i > start) return SyntaxError("in numeric literal");
    return SyntaxError("looking for beginning of value");
  }
  // A leading zero ends the integer part, so 01 yields the literal 0 and the 1 is refused by
  // whatever reads next.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return SyntaxError("after decimal point in numeric literal");
    }
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return SyntaxError("in exponent of numeric literal");
    }
    while (digit(i)) ++i;
  }
  literal = text_.substr(start, i - start);
  pos_ = i;
  return Ok();
}

Status Reader::ReadNumber(std::string_view& literal) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return NotA("number");
  return ScanNumber(literal);
}

namespace {
// Parses a checked JSON number literal as a finite double; an overflow
// fails, an underflow reads as zero (as Go's ParseFloat).
bool LiteralToDouble(std::string_view lit, double& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec == std::errc()) return std::isfinite(out);
  // This code covers both too large and too small, and from_chars leaves out untouched, so the
  // cases are told apart below and a zero is stored by hand.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: tell an overflow from an underflow by the decimal
  // magnitude of the literal.
  size_t e = lit.find_first_of("eE");
  long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = lit.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    long v = 0;
    // Growth stops once v passes 100000, which keeps a very long exponent from overflowing the
    // long; such a value is far beyond what a double holds anyway.
    for (char c : ex) v = v > 100000 ? v : v * 10 + (c - '0');
    exp10 = neg ? -v : v;
  }
  std::string_view mant = lit.substr(0, e);
  bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.remove_prefix(1);
  size_t dot = mant.find('.');
  size_t intdigits = dot == std::string_view::npos ? mant.size() : dot;
  size_t first = mant.find_first_of("123456789");
  if (first == std::string_view::npos) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  // The mantissa is below 10^mag.
  long mag = first < intdigits ? static_cast<long>(intdigits - first) : -static_cast<long>(first - intdigits - 1);
  // With 1e400, mag is 1 and the sum 401, an overflow. With 1e-400 the sum is -399, so the result
  // is a zero that keeps its sign.
  if (mag + exp10 > 0) return false;  // overflow
  out = negative ? -0.0 : 0.0;
  return true;
}

bool HasFractionOrExponent(std::string_view lit) { return lit.find_first_of(".eE") != std::string_view::npos; }
}  // namespace

Error Reader::NumberError(std::string_view lit, std::string_view want) {
  std::string where = ctx_record_.empty() ? "" : " in " + std::string(ctx_record_);
  return Error("json: cannot unmarshal number " + std::string(lit) + " into value of type " + std::string(want) +
               where);
}

Status Reader::ReadInt(int64_t& out, std::string_view want) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return NotA(want);
  std::string_view lit;
  ZEK_TRY(ScanNumber(lit));
  // A fraction or an exponent is refused for an integer, as Go does.
  if (!HasFractionOrExponent(lit)) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    // A literal beyond int64_t falls through to the number error and leaves out unchanged.
    if (r.ec == std::errc()) return Ok();
  }
  return Fail(NumberError(lit, want));
}

Status Reader::ReadUint(uint64_t& out, std::string_view want) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return NotA(want);
  std::string_view lit;
  ZEK_TRY(ScanNumber(lit));
  // The sign alone disqualifies a literal, so -0 is refused here although ReadInt takes it as 0.
  if (!HasFractionOrExponent(lit) && lit[0] != '-') {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    if (r.ec == std::errc()) return Ok();
  }
  return Fail(NumberError(lit, want));
}

Status Reader::ReadDouble(double& out) {
  char c = Peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return NotA("float64");
  std::string_view lit;
  ZEK_TRY(ScanNumber(lit));
  if (!LiteralToDouble(lit, out)) return Fail(NumberError(lit, "float64"));
  return Ok();
}

Status Reader::EnterObject() {
  char c = Peek();
  if (c != '{') return NotA("object");
  ZEK_TRY(Depth());
  ++pos_;
  // One entry per open container, true until its first member has been read. NextKey or
  // NextElement removes it together with the depth count at the closing bracket, so callers must
  // keep calling until they get false.
  first_.push_back(true);
  return Ok();
}

// After true, the cursor stands behind the colon and the caller must read or skip exactly one
// value before calling again. After false the object is closed.
Result<bool> Reader::NextKey(std::string& key) {
  char c = Peek();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return false;
  }
  if (first_.back()) {
    if (c != '"') return Fail(ErrOf(SyntaxError("looking for beginning of object key string")));
  } else {
    if (c != ',') return Fail(ErrOf(SyntaxError("after object key:value pair")));
    ++pos_;
    // Once a comma is consumed only a key may follow, which is what refuses a trailing comma as in
    // {"a":1,}.
    if (Peek() != '"') return Fail(ErrOf(SyntaxError("looking for beginning of object key string")));
  }
  ZEK_TRY(ScanString(&key));
  if (Peek() != ':') return Fail(ErrOf(SyntaxError("after object key")));
  ++pos_;
  first_.back() = false;
  return true;
}

Status Reader::EnterArray() {
  char c = Peek();
  if (c != '[') return NotA("array");
  ZEK_TRY(Depth());
  ++pos_;
  first_.push_back(true);
  return Ok();
}

Result<bool> Reader::NextElement() {
  char c = Peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return false;
  }
  if (!first_.back()) {
    if (c != ',') return Fail(ErrOf(SyntaxError("after array element")));
    ++pos_;
    // Called only to skip the white space after the comma, so that the test below sees the next
    // token's first byte.
    Peek();
  } else if (pos_ >= text_.size()) {
    return Fail(ErrOf(EndOfInput()));
  }
  // An element must follow: "[,1]" and "[1,]" are malformed.
  char v = pos_ < text_.size() ? text_[pos_] : '\0';
  if (v == ']' || v == ',') return Fail(ErrOf(SyntaxError("looking for beginning of value")));
  first_.back() = false;
  return true;
}

Status Reader::SkipValue() {
  char c = Peek();
  // Tested by position because Peek answers NUL for the end and for a real NUL byte alike; the
  // latter must be reported as an invalid character.
  if (pos_ >= text_.size()) return EndOfInput();
  switch (c) {
    case '"':
      return ScanString(nullptr);
    case '{': {
      ZEK_TRY(EnterObject());
      for (;;) {
        // All nesting levels share skip_key_. That works because a skipped key is never looked at
        // again, and it avoids a new string per object.
        bool more = ZEK_TRY(NextKey(skip_key_));
        if (!more) return Ok();
        ZEK_TRY(SkipValue());
      }
    }
    case '[': {
      ZEK_TRY(EnterArray());
      for (;;) {
        bool more = ZEK_TRY(NextElement());
        if (!more) return Ok();
        ZEK_TRY(SkipValue());
      }
    }
    case 't':
      return ScanLiteral("true");
    case 'f':
      return ScanLiteral("false");
    case 'n':
      return ScanLiteral("null");
    default: {
      // Syntax only: a number is converted where a member reads it.
      std::string_view lit;
      return ScanNumber(lit);
    }
  }
}

Status Reader::ReadRaw(std::string& out) {
  // Skips leading white space first, so the saved text begins at the value itself; white space
  // inside the value is kept.
  Peek();
  size_t start = pos_;
  ZEK_TRY(SkipValue());
  out.assign(text_.substr(start, pos_ - start));
  return Ok();
}

Status Reader::ReadValue(Value& out) { return ReadGeneric(*this, out); }

Status Reader::Finish() {
  // In this mode text after the first value is left unread and is no error.
  if (mode_ == Mode::kFirstValue) return Ok();
  if (!AtEnd()) return SyntaxError("after top-level value");
  return Ok();
}

// Builds the tree by recursion and assigns v only after a value is complete, so v is unchanged
// when reading fails inside a container.
Status ReadGeneric(Reader& r, Value& v) {
  char c = r.Peek();
  if (r.AtEnd()) return Fail(Error("unexpected end of JSON input"));
  switch (c) {
    case 'n':
      ZEK_TRY(r.ScanLiteral("null"));
      v = Value();
      return Ok();
    case 't':
    case 'f': {
      bool b = false;
      ZEK_TRY(r.ReadBool(b));
      v = Value::Bool(b);
      return Ok();
    }
    case '"': {
      Value s;
      s.kind_ = Value::Kind::kString;
      ZEK_TRY(r.ReadString(s.str_));
      v = std::move(s);
      return Ok();
    }
    case '[': {
      ZEK_TRY(r.EnterArray());
      Value a = Value::MakeArray();
      for (;;) {
        bool more = ZEK_TRY(r.NextElement());
        if (!more) break;
        a.arr_.emplace_back();
        // The reference to the new last element stays good during the recursion, which only adds
        // to that element's own children.
        ZEK_TRY(ReadGeneric(r, a.arr_.back()));
      }
      v = std::move(a);
      return Ok();
    }
    case '{': {
      ZEK_TRY(r.EnterObject());
      Value o = Value::MakeObject();
      std::string key;
      for (;;) {
        bool more = ZEK_TRY(r.NextKey(key));
        if (!more) break;
        Value item;
        ZEK_TRY(ReadGeneric(r, item));
        auto [it, inserted] = o.obj_.try_emplace(key);
        // Members are looked up after their value is read. A repeated key fails in strict mode;
        // otherwise the last one wins, so {"a":1,"a":2} gives 2.
        if (!inserted && r.Strict()) return Fail(r.DuplicateField(key));
        it->second = std::move(item);
      }
      v = std::move(o);
      return Ok();
    }
    default: {
      double d = 0;
      ZEK_TRY(r.ReadDouble(d));
      // Parsed numbers are kept as doubles, even whole ones, so 9007199254740993 comes back as
      // 9007199254740992. Only Value::Int keeps all 64 bits.
      v = Value::Number(d);
      return Ok();
    }
  }
}

// ---------------------------------------------------------------- Value

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.num_ = d;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kNumber;
  // The double is filled in as well, so that comparison with a parsed number works; i_ holds the
  // exact value.
  v.num_ = static_cast<double>(i);
  v.int_ = true;
  v.i_ = i;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::kArray;
  v.arr_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.obj_ = std::move(o);
  return v;
}

std::optional<int64_t> Value::AsInt() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  if (int_) return i_;
  // The upper bound is excluded because 2^63 is a double but not an int64_t, and casting it would
  // be undefined. NaN fails the first test, since it differs from itself, and the infinities fail
  // the range.
  if (num_ != std::trunc(num_) || num_ < -9223372036854775808.0 || num_ >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(num_);
}

const Value* Value::Get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &it->second;
}

// A missing key, a value that is no string and an empty string all give an empty view. Otherwise
// the view points into this object and lasts only as long as that member is unchanged.
std::string_view Value::GetString(std::string_view key) const {
  const Value* v = Get(key);
  return v != nullptr && v->IsString() ? std::string_view(v->str_) : std::string_view();
}

// Anything that is not an object is discarded and becomes an empty object first. An existing key
// gets the new value.
void Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) {
    *this = MakeObject();
  }
  obj_[std::move(key)] = std::move(v);
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return b_ == o.b_;
    case Kind::kNumber:
      // Two exact integers compare exactly; a mixed pair compares as doubles. Integer
      // 9007199254740993 therefore differs from integer 9007199254740992 but equals the parsed
      // number of that value.
      return (int_ && o.int_) ? i_ == o.i_ : num_ == o.num_;
    case Kind::kString:
      return str_ == o.str_;
    case Kind::kArray:
      return arr_ == o.arr_;
    case Kind::kObject:
      return obj_ == o.obj_;
  }
  return false;
}

void WriteGeneric(Writer& w, const Value& v) {
  switch (v.Type()) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Value::Kind::kNumber:
      // Exact integers are written from i_, since going through the double would round those
      // beyond 2^53.
      if (v.int_) {
        w.Int(v.i_);
      } else {
        w.Double(v.num_);
      }
      return;
    case Value::Kind::kString:
      w.String(v.AsString());
      return;
    case Value::Kind::kArray: {
      w.Raw('[');
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) w.Raw(',');
        first = false;
        WriteGeneric(w, item);
      }
      w.Raw(']');
      return;
    }
    case Value::Kind::kObject: {
      w.Raw('{');
      bool first = true;
      for (const auto& [k, item] : v.Members()) {
        if (!first) w.Raw(',');
        first = false;
        w.String(k);
        w.Raw(':');
        WriteGeneric(w, item);
      }
      w.Raw('}');
      return;
    }
  }
}

// ---------------------------------------------------------------- compact

bool Indent(std::string& out, std::string_view json, std::string_view indent) {
  std::string compact;
  if (!Compact(compact, json)) return false;
  out += Indent(compact, indent);
  return true;
}

bool Compact(std::string& out, std::string_view json) {
  // Everything below relies on this check: inside strings the loops read without testing for the
  // end. It also means out is untouched when the text is refused.
  if (!Valid(json)) return false;
  // The text is valid: drop the white space between tokens and copy the
  // tokens, with the writer's HTML, line-separator and UTF-8 rules applied
  // inside strings. Every other escape is kept as it was written.
  out.reserve(out.size() + json.size());
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  while (p < end) {
    unsigned char c = *p;
    if (IsSpaceByte(c)) {
      ++p;
      continue;
    }
    if (c != '"') {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    out.push_back('"');
    ++p;
    const auto* run = p;
    for (;;) {
      p = SkipWritePlain(p, end);
      unsigned char b = *p;  // a valid text never ends inside a string
      if (b == '"') {
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p + 1 - run));
        ++p;
        break;
      }
      if (b == '\\') {
        p += 2;  // the escape stays as written; its second byte is never the end
        continue;
      }
      if (b < 0x80) {  // < > &
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        AppendU(out, b);
        run = ++p;
        continue;
      }
      // Moves run as well when it writes an escape, so the bytes already replaced are not copied
      // again.
      p = WriteNonAscii(out, run, p, end);
    }
  }
  return true;
}

bool Valid(std::string_view text) {
  // Syntax alone is judged: 1e999 passes because no number is converted, and invalid UTF-8 inside
  // strings passes too. Trailing text fails in Finish, and so does nesting beyond the lenient
  // limit of 1000 in SkipValue.
  Reader r(text, Mode::kLenient);
  if (!r.SkipValue()) return false;
  return static_cast<bool>(r.Finish());
}

namespace detail {
bool NameMatchesFold(std::string_view field, std::string_view key) { return text::EqualFoldAscii(field, key); }
}  // namespace detail

}  // namespace zek::json
