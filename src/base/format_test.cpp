/*
 * Pins the exact texts the formatters produce and the inputs the parsers refuse, mostly through
 * tables of cases walked by one loop that prints the failing case. Where a parser undoes a
 * formatter, the two are also run back to back, so a change on one side shows up against the
 * other. Texts for finished processes are checked twice: from plain numbers, and from the statuses
 * waitpid reports for forked children. Expected strings use byte escapes where the encoding itself
 * is under test.
 */
#include "base/format.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zek {
namespace {

using std::chrono::nanoseconds;

TEST(Format, Quote) {
  struct Case {
    std::string in, want, want_ascii;
  };
  // The input that starts with a NUL byte gives its length, 4, because a string built from the
  // bare literal would stop at that byte and test nothing.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"hello", R"("hello")", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\"", R"("\u4e2d\u6587")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      // Invalid bytes as \x, each on its own.
      {"a\xffz", R"("a\xffz")", R"("a\xffz")"},
      {"\xe4\xb8", R"("\xe4\xb8")", R"("\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},              // overlong
      // Non-printable runes: C1 controls, no-break space, line separator,
      // a zero-width format character, a private-use character.
      {"\xc2\x80", R"("\u0080")", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},
      {"\xee\x80\x80", R"("\ue000")", R"("\ue000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},  // a real U+FFFD is printable
      {"\xe3\x80\x80", R"("\u3000")", R"("\u3000")"},       // ideographic space
      {" ", R"(" ")", R"(" ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    EXPECT_EQ(QuoteASCII(c.in), c.want_ascii) << c.want_ascii;
  }
}

TEST(Format, UnquoteRoundTrip) {
  for (std::string s : {std::string(""), std::string("plain"), std::string("a\"b\\c\n\t\x01\x7f"),
                        std::string("\xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0")}) {
    auto out = Unquote(Quote(s));
    // Asserted rather than expected, since the next line dereferences the result.
    ASSERT_TRUE(out) << Quote(s);
    EXPECT_EQ(*out, s);
    out = Unquote(QuoteASCII(s));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, s);
  }
}

TEST(Format, Unquote) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\x41\101\u00e9\U0001F600")", true, "aAA\xc3\xa9\xf0\x9f\x98\x80"},
      {"`raw \\n\r text`", true, "raw \\n text"},
      {"\"a\xffz\"", true, "a\xef\xbf\xbdz"},  // invalid bytes become U+FFFD
      {R"("\xff")", true, "\xff"},             // but an escaped byte stays a byte
      {R"("abc)", false, ""},
      {R"(abc")", false, ""},
      {"\"a\nb\"", false, ""},
      {R"("a"b")", false, ""},
      {R"("\q")", false, ""},
      {R"("\u12")", false, ""},
      {R"("\ud800")", false, ""},
      {R"("\400")", false, ""},
      {"`a`b`", false, ""},
      {"\"", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto out = Unquote(c.in);
    EXPECT_EQ(out.has_value(), c.ok) << c.in;
    // Refused rows carry an empty want that is never compared.
    if (c.ok) {
      EXPECT_EQ(*out, c.want) << c.in;
    }
  }
}

TEST(Format, List) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are joined by one space without quoting, so "b c" looks like two items and an empty last
  // item leaves a space before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(Format, Duration) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // A worked row: 3723000000000 ns is 3723 s, which is 3600 + 120 + 3 and so 1h2m3s. Once minutes
  // appear, zero seconds are still written, as in 10m0s. The smallest int64_t has no positive
  // counterpart of the same type, so its row guards against a formatter that simply negates its
  // input.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1000000, "1ms"},
      {250000000, "250ms"},
      {1001000, "1.001ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {60000000000, "1m0s"},
      {600000000000, "10m0s"},
      {3723000000000, "1h2m3s"},
      {3600000000000, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Format, ParseDuration) {
  struct Case {
    const char* in;
    bool ok;
    int64_t ns;
  };
  // Only zero may stand without a unit: "0" is read, "1" is refused. The limits are uneven because
  // int64_t is: 9223372036854775808ns fits with a minus sign and fails without one. 3000000h is
  // 1.08e19 ns, above the limit of about 9.22e18. The long fractions hold more digits than an
  // int64_t can, and must still be read rather than refused. Both code points used for the micro
  // sign are accepted.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+0", true, 0},
      {"5s", true, 5000000000},
      {"1.5s", true, 1500000000},
      {".5s", true, 500000000},
      {"5.s", true, 5000000000},
      {"1h2m3s", true, 3723000000000},
      {"2h45m", true, 9900000000000},
      {"300ms", true, 300000000},
      {"-1.5h", true, -5400000000000},
      {"1\xc2\xb5s", true, 1000},
      {"1\xce\xbcs", true, 1000},
      {"1us", true, 1000},
      {"1ns", true, 1},
      {"1.000000001s", true, 1000000001},
      {"100.00100s", true, 100001000000},
      {"0.3333333333333333333h", true, 1200000000000},
      {"0.830103483285477580700h", true, 2988372539827},
      {"9223372036854775807ns", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808ns", false, 0},
      {"9223372036.854775808s", false, 0},
      {"3000000h", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1", false, 0},
      {"s", false, 0},
      {".s", false, 0},
      {"1d", false, 0},
      {"1s ", false, 0},
      {" 1s", false, 0},
      {"1.2.3s", false, 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(d->count(), c.ns) << c.in;
    } else {
      // Failing is not enough; the error must also be recognisable through the sentinel, whatever
      // its own text says.
      EXPECT_TRUE(Is(d.error(), kInvalidSyntax)) << c.in;
    }
  }
  // Every formatted duration parses back to itself.
  for (int64_t v : {int64_t{1}, int64_t{1500}, int64_t{1001000}, int64_t{3723000000001}, int64_t{-987654321987}}) {
    // The values reach different unit ranges, from a lone nanosecond to hours with a nanosecond
    // remainder, and one is negative.
    auto d = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count(), v);
  }
}

TEST(Format, FloatF) {
  EXPECT_EQ(FormatFloatF(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatF(1.5e-7), "0.00000015");
  EXPECT_EQ(FormatFloatF(123.456), "123.456");
  // The shortest digits that identify the double are padded with zeros up to the decimal point,
  // not continued with its exact binary value.
  EXPECT_EQ(FormatFloatF(1.2345678901234568e20), "123456789012345680000");
  EXPECT_EQ(FormatFloatF(-0.0), "-0");
  EXPECT_EQ(FormatFloatF(2.5, 0), "2");  // exact value, ties to even
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00. The 0.125 in
  // the next check is exact, a true tie, and goes to the even digit 2.
  EXPECT_EQ(FormatFloatF(1.005, 2), "1.00");
  EXPECT_EQ(FormatFloatF(0.125, 2), "0.12");
  EXPECT_EQ(FormatFloatF(3, 3), "3.000");
}

// Go's strconv.FormatFloat(f, 'g', -1, 64) and encoding/json's form.
TEST(Format, FloatGAndJSON) {
  struct Case {
    double in;
    const char* g;
    const char* json;
  };
  // The two forms switch to exponents at different sizes: 1e6 is already 1e+06 in the first but
  // plain in JSON, which stays plain until 1e21. The first form pads the exponent to two digits
  // (1e-07), JSON does not (1e-7).
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1234567, "1.234567e+06", "1234567"},
      {1e6, "1e+06", "1000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1.2345678901234568e20, "1.2345678901234568e+20", "123456789012345680000"},
      {1e21, "1e+21", "1e+21"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001"},
      {9.99e-7, "9.99e-07", "9.99e-7"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {1e100, "1e+100", "1e+100"},
      {1e300, "1e+300", "1e+300"},
      {-2.5, "-2.5", "-2.5"},
      {-123.25, "-123.25", "-123.25"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf", "null"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "null"},
      {std::nan(""), "NaN", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatG(c.in), c.g) << c.g;
    EXPECT_EQ(FormatFloatJSON(c.in), c.json) << c.json;
  }
  std::string f32;
  // Widening 0.1f to double first would give 0.10000000149011612, so this fails if the float's own
  // shortest digits are not used.
  AppendFloat32JSON(f32, 0.1f);
  f32 += ' ';
  AppendFloat32JSON(f32, 1e-7f);
  f32 += ' ';
  AppendFloat32JSON(f32, 16777216.0f);
  // One buffer collects all three numbers, which also shows that each call appends and keeps what
  // was there.
  EXPECT_EQ(f32, "0.1 1e-7 16777216");
}

TEST(Format, ExitTexts) {
  EXPECT_EQ(ExitStatusText(0), "exit status 0");
  EXPECT_EQ(ExitStatusText(3), "exit status 3");
  EXPECT_EQ(SignalText(SIGKILL), "signal: killed");
  EXPECT_EQ(SignalText(SIGTERM), "signal: terminated");
  EXPECT_EQ(SignalText(SIGINT), "signal: interrupt");
  EXPECT_EQ(SignalText(SIGSEGV), "signal: segmentation fault");
  EXPECT_EQ(SignalText(SIGPIPE), "signal: broken pipe");
  // A signal number without a name of its own falls back to "signal N" after the usual prefix.
  EXPECT_EQ(SignalText(40), "signal: signal 40");
}

// The texts of real children, through waitpid.
int RunChild(void (*body)()) {
  pid_t pid = ::fork();
  // If body returns, the child leaves with 99, which no caller expects. Without that exit it would
  // go on running the remaining tests as a second copy of the process.
  if (pid == 0) {
    body();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Handed back undecoded, because telling an exit from a signal is the job of the function under
  // test.
  return status;
}

TEST(Format, WaitStatusOfRealChildren) {
  EXPECT_EQ(WaitStatusText(RunChild([] { ::_exit(0); })), "exit status 0");
  EXPECT_EQ(WaitStatusText(RunChild([] { ::_exit(7); })), "exit status 7");
  EXPECT_EQ(WaitStatusText(RunChild([] { ::raise(SIGKILL); })), "signal: killed");
  EXPECT_EQ(WaitStatusText(RunChild([] { ::raise(SIGTERM); })), "signal: terminated");
  // A stopped child, seen through WUNTRACED.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  // The child is only stopped here, so RunChild would not do: without WUNTRACED its waitpid would
  // block for good. This is an EXPECT so that a mismatch still reaches the kill and the second
  // waitpid, which end and reap the child.
  EXPECT_EQ(WaitStatusText(status), "stop signal: stopped (signal)");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace zek
