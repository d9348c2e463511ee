/*
 * Checks the time type from its zero value through formatting, text order and parsing to
 * arithmetic. Most tests are built around second 1797275202, which is 2026-12-14T19:06:42Z, so the
 * expected texts can be compared across tests. Expected values are mostly built with FromUnix, so
 * an error there would show up in many tests at once. Apart from the final look at the real clock,
 * results do not depend on when or where the tests run.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zek {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.FormatStore(), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(z.Unix(), -62135596800);
  // The Unix epoch is an ordinary instant, so a zero Unix time must not be taken for "not set".
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, Forms) {
  struct Case {
    int64_t sec, nsec;
    const char* nano;
    const char* store;
    const char* plain;
  };
  // The rows cover a fraction with and without trailing zeros, the last nanosecond before 1970,
  // the leap day of 2000 (a century year divisible by 400) and the last second that has a
  // four-digit year.
  const Case cases[] = {
      {1797275202, 100000000, "2026-12-14T19:06:42.1Z", "2026-12-14T19:06:42.100000000Z", "2026-12-14T19:06:42Z"},
      {1797275202, 0, "2026-12-14T19:06:42Z", "2026-12-14T19:06:42.000000000Z", "2026-12-14T19:06:42Z"},
      {1797275202, 150000000, "2026-12-14T19:06:42.15Z", "2026-12-14T19:06:42.150000000Z", "2026-12-14T19:06:42Z"},
      {1797275202, 1, "2026-12-14T19:06:42.000000001Z", "2026-12-14T19:06:42.000000001Z", "2026-12-14T19:06:42Z"},
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000Z", "1970-01-01T00:00:00Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000000Z", "2000-02-29T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000000Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(t.FormatStore(), c.store);
    EXPECT_EQ(t.FormatRFC3339(), c.plain);
    // Each form reads back (the plain one without its fraction).
    EXPECT_EQ(Time::ParseRFC3339(c.nano).value(), t);
    EXPECT_EQ(Time::ParseRFC3339(c.store).value(), t);
    // The plain form has lost its fraction, so it is compared with the whole second and not with
    // t.
    EXPECT_EQ(Time::ParseRFC3339(c.plain).value(), Time::FromUnix(c.sec));
  }
}

TEST(Time, StoreFormOrdersAsTime) {
  // Trailing-zero-free texts do not sort by time ("42.15Z" < "42.1Z"); the
  // nine-digit store form does.
  std::vector<Time> times;
  // The fractions differ in how many trailing zeros they have, which is what upsets text order.
  // Pushing two neighbouring seconds in turn leaves both lists unsorted at first.
  for (int64_t ns : {0LL, 1LL, 10LL, 100000000LL, 150000000LL, 500000000LL, 999999999LL}) {
    times.push_back(Time::FromUnix(1797275202, ns));
    times.push_back(Time::FromUnix(1797275203, ns));
  }
  // 365 days later, so that the year takes part in the comparison too.
  times.push_back(Time::FromUnix(1797275202 + 86400 * 365));
  std::vector<std::string> texts;
  for (auto t : times) texts.push_back(t.FormatStore());
  std::sort(times.begin(), times.end());
  std::sort(texts.begin(), texts.end());
  // Instants and texts were sorted separately, so a match at each index shows that both orders are
  // the same.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], times[i].FormatStore());
  // The short form gets the order of these two wrong.
  EXPECT_LT(Time::FromUnix(1, 150000000).FormatRFC3339Nano(), Time::FromUnix(1, 100000000).FormatRFC3339Nano());
  // In the short form '5' is compared with 'Z', which comes after the digits; here '5' meets the
  // padding '0' and wins.
  EXPECT_GT(Time::FromUnix(1, 150000000).FormatStore(), Time::FromUnix(1, 100000000).FormatStore());
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    int64_t sec = 0, nsec = 0;
  };
  // Accepted forms come first, then refusals. An offset can move a time out of the allowed years
  // although its local year is 0000 or 9999, which is why the range is tested after conversion to
  // UTC. The refused rows each break one part: a field's range, a separator, the offset or the
  // length.
  const Case cases[] = {
      {"2026-12-14T19:06:42Z", true, 1797275202, 0},
      {"2026-12-14T19:06:42.5Z", true, 1797275202, 500000000},
      {"2026-12-14T19:06:42.123456789Z", true, 1797275202, 123456789},
      {"2026-12-14T19:06:42.1234567891234Z", true, 1797275202, 123456789},  // extra digits cut
      {"2026-12-14t19:06:42z", true, 1797275202, 0},
      {"2026-12-15T03:06:42+08:00", true, 1797275202, 0},
      {"2026-12-14T14:36:42.25-04:30", true, 1797275202, 250000000},
      {"2026-12-14T19:06:42+00:00", true, 1797275202, 0},
      {"2026-12-14T19:06:42-00:00", true, 1797275202, 0},
      {"2027-01-01T00:30:00+01:00", true, 1798759800, 0},  // offset crossing a year
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"0000-01-01T00:00:00Z", true, -62167219200, 0},
      {"0000-01-01T00:00:00+01:00", false},  // before year 0 in UTC
      {"9999-12-31T23:59:59-01:00", false},  // after year 9999 in UTC
      {"2023-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-12-32T00:00:00Z", false},
      {"2026-12-14T24:00:00Z", false},
      {"2026-12-14T19:60:00Z", false},
      {"2026-12-14T19:06:60Z", false},
      {"2026-12-14T19:06:42", false},
      {"2026-12-14 19:06:42Z", false},
      {"2026-12-14T19:06:42.Z", false},
      {"2026-12-14T19:06:42+0800", false},
      {"2026-12-14T19:06:42+08", false},
      {"2026-12-14T19:06:42+24:00", false},
      {"2026-12-14T19:06:42Zjunk", false},
      {"26-12-14T19:06:42Z", false},
      {"2026-1-14T19:06:42Z", false},
      {"", false},
      {"not a time", false},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.in;
    // Reading the value needs a successful parse; a wrong outcome has already been reported by the
    // line above.
    if (t && c.ok) {
      EXPECT_EQ(*t, Time::FromUnix(c.sec, c.nsec)) << c.in;
    }
  }
  EXPECT_TRUE(Time::ParseStoreOrZero("garbage").IsZero());
  EXPECT_EQ(Time::ParseStoreOrZero("2026-12-14T19:06:42.100000000Z"), Time::FromUnix(1797275202, 100000000));
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(100, 900000000);
  EXPECT_EQ(t.Add(200ms), Time::FromUnix(101, 100000000));
  EXPECT_EQ(t.Add(-1s), Time::FromUnix(99, 900000000));
  EXPECT_EQ(t.Add(-950ms), Time::FromUnix(99, 950000000));
  EXPECT_EQ(Time::FromUnix(101, 100000000).Sub(t), 200ms);
  EXPECT_EQ(t.Sub(Time::FromUnix(101, 100000000)), -200ms);
  // Four billion days are about 3.5e23 ns, far beyond int64, so the difference stops at the
  // minimum instead of wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(4000000000LL * 86400)).count(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(t.UnixMilli(), 100900);
  // -1500 / 1000 is -1 with remainder -500. The negative remainder takes off one more second,
  // giving -2, and (-500 + 1000) % 1000 leaves 500 ms.
  EXPECT_EQ(Time::FromUnixMilli(-1500), Time::FromUnix(-2, 500000000));
  EXPECT_EQ(Time::FromUnixMilli(-1500).UnixMilli(), -1500);
  EXPECT_EQ(Time::FromUnixNano(-1), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(Time::FromUnixNano(-1).UnixNano(), -1);
  // 100.9 s drops to 100 s, while a zero step must hand the time back unchanged.
  EXPECT_EQ(t.Truncate(1s), Time::FromUnix(100));
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_TRUE(Time::FromUnix(1).Before(Time::FromUnix(2)));
  EXPECT_TRUE(Time::FromUnix(2).After(Time::FromUnix(1)));
  EXPECT_EQ(Time::FromUnix(0).Weekday(), 4);  // Thursday
  // The time lies in day 20801 since 1970; 20801 % 7 is 4, and (4 + 11) % 7 is 1, a Monday.
  EXPECT_EQ(Time::FromUnix(1797275202).Weekday(), 1);
  EXPECT_EQ(Time::FromUnix(1797275202).Format("%Y%m%d-%H%M%S %%"), "20261214-190642 %");
  auto c = Time::FromUnix(1797275202, 7).ToCivil();
  // Going to calendar fields and back must also keep the 7 ns.
  EXPECT_EQ(Time::FromCivil(c), Time::FromUnix(1797275202, 7));
  Time now = Time::Now();
  // The clock is real, so only a loose lower bound can be tested; it would catch a zero time.
  EXPECT_GT(now.Unix(), 1700000000);
}

}  // namespace
}  // namespace zek
