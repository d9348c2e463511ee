// Wall-clock time in UTC with nanosecond precision. The zero Time is
// 0001-01-01T00:00:00Z, as in Go.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zek {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  constexpr Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms) {
    return FromUnix(ms / 1000 - (ms % 1000 < 0), ((ms % 1000) + 1000) % 1000 * 1000000);
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;  // saturating outside the int64 range
  int64_t UnixMilli() const;
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  Duration Sub(Time o) const;  // saturating
  Time Truncate(Duration d) const;
  auto operator<=>(const Time&) const = default;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nsec;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c);
  int Weekday() const;  // 0 = Sunday

  // Go's RFC3339Nano form in UTC: fraction with trailing zeros dropped, no
  // fraction when zero ("2026-12-14T19:06:42.1Z").
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fraction ("2026-12-14T19:06:42Z").
  std::string FormatRFC3339() const;
  // The stored form: exactly nine fraction digits and "Z"
  // ("2026-12-14T19:06:42.100000000Z"), so that text order is time order.
  std::string FormatStore() const;
  // strftime-like layout with %Y %m %d %H %M %S only (UTC).
  std::string Format(std::string_view layout) const;

  // Any RFC 3339 form (fraction optional, "Z" or ±hh:mm), converted to UTC;
  // an instant outside the years 0000-9999 in UTC is refused.
  static Result<Time> ParseRFC3339(std::string_view s);
  // As ParseRFC3339, but an unparsable text gives the zero time.
  static Time ParseStoreOrZero(std::string_view s);

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999,999,999
};

// The monotonic clock, for measuring elapsed time.
inline std::chrono::steady_clock::time_point MonoNow() { return std::chrono::steady_clock::now(); }

}  // namespace zek
