/*
 * Converts between instants, UTC calendar fields and text. An instant is held as seconds since
 * year 1 plus a nanosecond part, and the factories go through FromUnix, which normalises that part
 * to 0..999,999,999. Formatting runs through ToCivil and FormatBase; parsing checks the fields,
 * then runs through FromCivil and Add. Division rounds down wherever a value may lie before 1970,
 * because C++ division rounds toward zero and would give negative remainders.
 */
#include "base/time.h"

#include <charconv>
#include <limits>

namespace zek {

namespace {

constexpr int64_t kUnixToInternal = 62135596800LL;  // seconds from 0001-01-01 to 1970-01-01
constexpr int64_t kNanos = 1000000000LL;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306. For 1970-01-01 the era
  // is 4, yoe 369 and doe 135080, so 4 * 146097 + 135080 - 719468 is 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. For z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp 10,
// which is 1 January; the last step then turns 1969 into 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365; without that, days late in the 400-year
  // era would land in the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Quotient rounded down: FloorDiv(-1, 86400) is -1, not 0. With a positive b the remainder a - q *
// b is then never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Expects 0..99; a larger value would give a character that is not a digit.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string s = std::to_string(y);
  for (size_t i = s.size(); i < 4; ++i) out.push_back('0');
  out += s;
}

std::string FormatBase(const Time::Civil& c) {
  std::string out;
  out.reserve(32);
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  return out;
}

void AppendFraction(std::string& out, int32_t nsec, bool trim) {
  char digits[9];
  // Digits are filled from the right, so leading zeros are kept: 1 ns becomes 000000001. With
  // trim, 150000000 ends as .15 and zero adds nothing, not even the point.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  if (trim) {
    while (n > 0 && digits[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The carry into sec must be taken before nsec is reduced, as both use the original nsec.
  // FromUnix(0, -1) becomes second -1 with 999,999,999 ns.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(FloorDiv(ns, kNanos), ns - FloorDiv(ns, kNanos) * kNanos); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixNano() const {
  // The product needs 128 bits: int64 nanoseconds reach only about 292 years either side of 1970,
  // so the zero Time already saturates at the minimum.
  __int128 v = static_cast<__int128>(Unix()) * kNanos + nsec_;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// nsec_ counts forward even before 1970: -1.5 s is held as second -2 plus 500,000,000 ns, giving
// -2000 + 500 = -1500.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  Time t = *this;
  t.sec_ += FloorDiv(ns, kNanos);
  // rem lies in 0..999,999,999 even for a negative d, so a single carry is enough. Adding -950 ms
  // to 100.9 s takes off one second and adds 50,000,000 ns, giving 99.95 s.
  int64_t rem = ns - FloorDiv(ns, kNanos) * kNanos;
  int64_t n = t.nsec_ + rem;
  if (n >= kNanos) {
    t.sec_ += 1;
    n -= kNanos;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(Time o) const {
  __int128 v = static_cast<__int128>(sec_ - o.sec_) * kNanos + (nsec_ - o.nsec_);
  if (v > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (v < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(v));
}

Time Time::Truncate(Duration d) const {
  // A zero or negative step leaves the time as it is, which also keeps the modulo below from
  // dividing by zero.
  if (d.count() <= 0) return *this;
  // Multiples are counted from year 1, not from 1970. That day was a Monday, so truncating to
  // seven days gives a Monday.
  __int128 total = static_cast<__int128>(sec_) * kNanos + nsec_;
  total -= total % d.count();
  Time t;
  t.sec_ = static_cast<int64_t>(total / kNanos);
  t.nsec_ = static_cast<int32_t>(total % kNanos);
  return t;
}

Time::Civil Time::ToCivil() const {
  int64_t usec = Unix();
  int64_t days = FloorDiv(usec, 86400);
  int64_t secs = usec - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = nsec_;
  return c;
}

// Field ranges are not checked here; ParseRFC3339 checks them before it calls.
Time Time::FromCivil(const Civil& c) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  return FromUnix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nsec);
}

int Time::Weekday() const {
  int64_t days = FloorDiv(Unix(), 86400);
  // days % 7 lies in -6..6, and adding 11 makes it positive. Day 0 gives 11 % 7 = 4, and day -1
  // gives 10 % 7 = 3, a Wednesday.
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

std::string Time::FormatRFC3339Nano() const {
  std::string out = FormatBase(ToCivil());
  AppendFraction(out, nsec_, true);
  out.push_back('Z');
  return out;
}

std::string Time::FormatRFC3339() const {
  std::string out = FormatBase(ToCivil());
  out.push_back('Z');
  return out;
}

std::string Time::FormatStore() const {
  std::string out = FormatBase(ToCivil());
  AppendFraction(out, nsec_, false);
  out.push_back('Z');
  return out;
}

std::string Time::Format(std::string_view layout) const {
  Civil c = ToCivil();
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A '%' at the very end has no letter after it and is copied as it stands. An unknown letter
    // is likewise kept together with its '%'.
    if (layout[i] != '%' || i + 1 >= layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        AppendYear(out, c.year);
        break;
      case 'm':
        Append2(out, c.month);
        break;
      case 'd':
        Append2(out, c.day);
        break;
      case 'H':
        Append2(out, c.hour);
        break;
      case 'M':
        Append2(out, c.minute);
        break;
      case 'S':
        Append2(out, c.second);
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() -> Result<Time> {
    return Fail(Error("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"));
  };
  // Reads exactly n digits at a position and checks the bounds itself; signs and spaces fail.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The order matters: the size test has to come before the direct reads of s[4] and later. Twenty
  // characters is the shortest valid form, a full time with Z.
  if (!num(0, 4, year) || s.size() < 20 || s[4] != '-' || !num(5, 2, month) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' || !num(14, 2, minute) || s[16] != ':' ||
      !num(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that. After
    // nine digits the scale is 0 and the rest are read but ignored, so long fractions are cut, not
    // rounded.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nsec += static_cast<int32_t>((s[i] - '0') * scale);
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Civil c{year, month, day, hour, minute, second, nsec};
  // The offset is how far local time is ahead of UTC, so it is subtracted: 03:06:42+08:00 becomes
  // 19:06:42 on the day before.
  Time t = FromCivil(c).Add(std::chrono::seconds(-offset));
  // Only instants whose UTC text has a four-digit year can be written back.
  int64_t utc_year = t.ToCivil().year;
  if (utc_year < 0 || utc_year > 9999) return bad();
  return t;
}

Time Time::ParseStoreOrZero(std::string_view s) {
  auto t = ParseRFC3339(s);
  // A failed parse and a stored zero time give the same result, so callers cannot tell them apart.
  return t ? *t : Time();
}

}  // namespace zek
