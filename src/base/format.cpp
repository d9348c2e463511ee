/*
 * Converts strings, durations, floating-point numbers and process statuses to text, and parses
 * quoted strings and durations back. Float formatting works in two stages: the shortest digits
 * that round-trip are extracted together with a decimal point position, then laid out in plain or
 * exponent form. The parsers fill an output parameter and return a bool, which the public wrappers
 * turn into a Result. Nothing here keeps mutable state between calls.
 */
#include "base/format.h"

#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace zek {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, bool ascii_only) {
  // Quote and backslash are printable, so they must be handled before the test below, which would
  // emit them unescaped.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && text::IsPrint(r)) : text::IsPrint(r)) {
    text::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xf]);
    out.push_back(kLowerHex[r & 0xf]);
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x10000) {
    out += "\\u";
    // Shifts of 12, 8, 4 and 0 emit four hex digits, highest first; the \U form does the same with
    // eight.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xf]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xf]);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = text::DecodeRune(s, i);
    // The size tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8. A broken
    // byte such as 0xff is kept as \xff, so no information is lost.
    if (d.rune == text::kRuneError && d.size == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xf]);
    } else {
      AppendEscapedRune(out, d.rune, ascii_only);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Shortest round-trip decimal digits of |f| with the decimal point
// position: |f| = 0.d1d2d3... × 10^dp.
void ShortestDigits(double f, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision to_chars gives the shortest text that reads back as the same value. For
  // 1234.5 that is "1.2345e+03", which becomes digits "12345" and dp 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not '+', so the plus sign has to be skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  dp = exp + 1;
  // Zero is represented by an empty digit string, which the callers and FmtE test for.
  if (digits == "0") {
    dp = 0;
    digits.clear();
  }
}

// Digits "12345" with dp 8 give 1.2345e+07. The exponent is one less than dp because one digit
// stands before the point, and it is padded to at least two digits.
std::string FmtE(bool neg, const std::string& d, int dp) {
  std::string out = neg ? "-" : "";
  out.push_back(d.empty() ? '0' : d[0]);
  if (d.size() > 1) {
    out.push_back('.');
    out.append(d, 1);
  }
  int exp = d.empty() ? 0 : dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// Digits "12345" with dp 2 and prec 3 give 12.345; digits "12" with dp 4 and prec 0 give 1200, the
// gap up to the point being filled with zeros.
std::string FmtF(bool neg, const std::string& d, int dp, int prec) {
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(d.size());
  if (dp > 0) {
    int m = std::min(nd, dp);
    out.append(d, 0, static_cast<size_t>(m));
    for (; m < dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // The index is negative for zeros between the point and the first digit, and past nd for
      // trailing zeros. For 0.05, with digits "5" and dp -1, j runs -1, 0 and yields "05".
      int j = dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d[static_cast<size_t>(j)] : '0');
    }
  }
  return out;
}

std::string SpecialFloat(double f) {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as "-Inf".
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

namespace {

// On failure `out` may hold the part decoded so far; Unquote discards it.
bool UnquoteInto(std::string_view s, std::string& out) {
  out.clear();
  // A single quote character would match as both front and back, and the length passed to substr
  // would wrap around.
  if (s.size() < 2) return false;
  if (s.front() == '`') {
    if (s.back() != '`') return false;
    std::string_view body = s.substr(1, s.size() - 2);
    if (body.find('`') != std::string_view::npos) return false;
    // Raw strings have no escapes, but carriage returns are dropped from them.
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return true;
  }
  if (s.front() != '"' || s.back() != '"') return false;
  std::string_view body = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
        ++i;
        continue;
      }
      auto d = text::DecodeRune(body, i);
      text::AppendRune(out, d.rune);  // an invalid byte becomes U+FFFD
      i += d.size;
      continue;
    }
    // Also catches a closing quote that is itself escaped: the body then ends in a lone backslash.
    if (++i >= body.size()) return false;
    char e = body[i++];
    auto hexval = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // The length is checked before any digit is read, so a cut-off escape fails without
        // reading past the body.
        if (i + static_cast<size_t>(n) > body.size()) return false;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = hexval(body[i + static_cast<size_t>(k)]);
          if (h < 0) return false;
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        i += static_cast<size_t>(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          text::AppendRune(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes need exactly three digits. \101 is 65, the letter A; \400 would be 256
          // and is rejected because it does not fit a byte.
          if (i + 2 > body.size()) return false;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            char d = body[i++];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return false;
          out.push_back(static_cast<char>(v));
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  std::string out;
  if (!UnquoteInto(s, out)) return Fail(kInvalidSyntax);
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// The text is built from the end of the buffer towards the front, with `w` at the first character
// used, so the unit is written before its number. 1500 ns becomes "1.5µs" and ninety minutes
// "1h30m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Takes `prec` decimal digits off the low end, skips trailing zeros, and writes the point only
  // if a digit was printed. The rest of the value is returned for the integer part.
  auto fmt_frac = [&](uint64_t val, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
      return;
    }
    while (val > 0) {
      buf[--w] = static_cast<char>('0' + val % 10);
      val /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';  // µ
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Minutes and hours appear only when there is something left to show, but once hours are shown
    // minutes are too, so one hour is "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

bool ParseDurationInto(std::string_view s, std::chrono::nanoseconds& out) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ in exact integer arithmetic, as Go does.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit; the sign is already removed, so "-0"
  // passes as well.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(0))) return false;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; digit(i); ++i) {
      // Tested before multiplying, so the product cannot wrap around in 64 bits.
      if (v > (kLimit - 1) / 10) return false;  // overflow
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return false;
    }
    bool pre = i > 0;
    // Fraction: digits kept while they fit, the rest only scale nothing.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; digit(i); ++i) {
        post = true;
        // Digits beyond the precision kept are still consumed, so that `i` ends up at the unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
    }
    // A point with no digit on either side, as in ".s", is not a number.
    if (!pre && !post) return false;
    // The unit runs to the next digit or point, which is how "1h30m" splits into "1h" and "30m".
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(i, j - i);
    uint64_t mult;
    // Microseconds may be written with "us" or with either of two look-alike letters, the micro
    // sign U+00B5 or the Greek mu U+03BC.
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else
      return false;  // missing or unknown unit
    if (v > kLimit / mult) return false;
    v *= mult;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000 ns. The
      // cast drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return false;
    }
    d += v;
    if (d > kLimit) return false;
    s.remove_prefix(j);
  }
  if (neg) {
    // A magnitude of 2^63 is allowed here and gives the smallest int64_t; a positive duration must
    // stay one below it, which the next check enforces.
    out = std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    return true;
  }
  if (d > kLimit - 1) return false;
  out = std::chrono::nanoseconds(static_cast<int64_t>(d));
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::chrono::nanoseconds d{};
  if (!ParseDurationInto(s, d)) return Fail(Errorf("time: invalid duration {}: {}", Quote(s), kInvalidSyntax));
  return d;
}

std::string FormatFloatG(double f) {
  if (!std::isfinite(f)) return SpecialFloat(f);
  std::string d;
  int dp = 0;
  ShortestDigits(f, d, dp);
  // signbit is needed because -0.0 < 0 is false, and negative zero must print as "-0".
  bool neg = std::signbit(f);
  if (d.empty()) return neg ? "-0" : "0";
  int exp = dp - 1;
  // 123456 has exponent 5 and stays plain, while 1234567 becomes 1.234567e+06. At the small end
  // 0.0001 stays plain and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return FmtE(neg, d, dp);  // %e past precision 6, as Go's %v
  // The number of decimals is the digits left after the point: 12.5 has three digits and dp 2, so
  // one; 100 has one digit and dp 3, so none.
  return FmtF(neg, d, dp, std::max(static_cast<int>(d.size()) - dp, 0));
}

std::string FormatFloatF(double f, int prec) {
  if (!std::isfinite(f)) return SpecialFloat(f);
  // A negative precision asks for as many decimals as the shortest form needs, without ever using
  // an exponent.
  if (prec < 0) {
    std::string d;
    int dp = 0;
    ShortestDigits(f, d, dp);
    bool neg = std::signbit(f);
    return FmtF(neg, d, dp, std::max(static_cast<int>(d.size()) - dp, 0));
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
  if (r.ec != std::errc()) return SpecialFloat(f);
  return std::string(buf, r.ptr);
}

namespace {

// Shortest round-trip digits of |f| into d (|f| = 0.d1d2... × 10^dp);
// returns the number of digits, 0 for zero.
template <typename F>
int ShortestDigitsInto(F f, char* d, int& dp) {
  char buf[64];
  // The conversion runs in the type F, so a float 0.1 yields the single digit 1; widened to double
  // first it would yield many more.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  const char* p = buf;
  int nd = 0;
  d[nd++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') d[nd++] = *p++;
  }
  // Scientific output has a sign after the 'e' even for positive exponents, so one character is
  // always skipped there.
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  if (nd == 1 && d[0] == '0') {
    dp = 0;
    return 0;
  }
  dp = (eneg ? -e : e) + 1;
  return nd;
}

template <typename F>
void AppendFloatJSONT(std::string& out, F f, F lo, F hi) {
  // JSON has no notation for infinities or NaN, so they are written as null.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char d[32];
  int dp = 0;
  int nd = ShortestDigitsInto(f, d, dp);
  // Plain notation covers only values from lo up to below hi, so with the bounds passed below
  // there are at most 21 integer digits and few leading zeros, well within the buffer.
  char buf[80];
  char* w = buf;
  if (std::signbit(f)) *w++ = '-';
  F a = std::fabs(f);
  if (nd == 0) {
    *w++ = '0';
  } else if (a < lo || a >= hi) {
    // Exponent form without padding of the exponent: 1e-7, 1.5e+21.
    *w++ = d[0];
    if (nd > 1) {
      *w++ = '.';
      for (int i = 1; i < nd; ++i) *w++ = d[i];
    }
    *w++ = 'e';
    int x = dp - 1;
    *w++ = x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    char eb[8];
    int en = 0;
    // The exponent's digits come out lowest first, so they are collected in `eb` and copied back
    // in reverse.
    do {
      eb[en++] = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x > 0);
    while (en > 0) *w++ = eb[--en];
  } else {
    if (dp > 0) {
      int m = std::min(nd, dp);
      for (int i = 0; i < m; ++i) *w++ = d[i];
      for (; m < dp; ++m) *w++ = '0';
    } else {
      *w++ = '0';
    }
    // For 0.00025 the digits are "25" and dp is -3, so five decimals follow: three zeros from
    // negative indexes, then 2 and 5. For 1500 the result is -2 and no point is written.
    int frac = nd - dp;
    if (frac > 0) {
      *w++ = '.';
      for (int i = 0; i < frac; ++i) {
        int j = dp + i;
        *w++ = j >= 0 && j < nd ? d[j] : '0';
      }
    }
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace

// 1e20 is written out in full and 1e21 becomes 1e+21. The float version has float bounds, so the
// comparison happens in the value's own type.
void AppendFloatJSON(std::string& out, double f) { AppendFloatJSONT<double>(out, f, 1e-6, 1e21); }
void AppendFloat32JSON(std::string& out, float f) { AppendFloatJSONT<float>(out, f, 1e-6f, 1e21f); }

std::string FormatFloatJSON(double f) {
  std::string out;
  AppendFloatJSON(out, f);
  return out;
}

std::string ExitStatusText(int code) { return "exit status " + std::to_string(code); }

// The table is indexed by the Linux signal number, so its order must not change; entry 0 is a
// placeholder that the range check keeps out. 11 gives "signal: segmentation fault", and a number
// past the table such as 40 gives "signal: signal 40".
std::string SignalText(int signo) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  std::string name;
  if (signo > 0 && signo < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
    name = kNames[signo];
  } else {
    name = "signal " + std::to_string(signo);
  }
  return "signal: " + name;
}

// Takes the raw status from wait or waitpid, not an exit code. Exit code 3 gives "exit status 3",
// and a stop by signal 19 gives "stop signal: stopped (signal)". The result is empty if no case
// matches.
std::string WaitStatusText(int wstatus) {
  std::string res;
  if (WIFEXITED(wstatus)) {
    res = ExitStatusText(WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    res = SignalText(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) res += " (core dumped)";
  } else if (WIFSTOPPED(wstatus)) {
    res = "stop " + SignalText(WSTOPSIG(wstatus));
  } else if (WIFCONTINUED(wstatus)) {
    res = "continued";
  }
  return res;
}

}  // namespace zek
