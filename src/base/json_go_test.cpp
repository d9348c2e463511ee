// The canonical writer and the readers against Go's encoding/json itself:
// testdata/gojson/main.go decodes the same texts with Go and prints what
// json.Marshal makes of them.
//
// One difference is by design: the writer escapes U+0008 and U+000C as \b
// and \f, where Go 1.19 writes \u0008 and \u000c; Go's output is mended to
// that form before the comparison.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "base/codec.h"
#include "base/json.h"
#include "base/json_go_test.h"
#include "base/text.h"

namespace zek::json {
namespace {

namespace fs = std::filesystem;

using gotest::MendGo;
using gotest::RunGo;

// ---------------------------------------------------------------- generated texts

class Gen {
 public:
  // The engine's sequence is fixed by the seed, so a failing text can be produced again by running
  // the same build. The distributions built on it may differ between standard libraries, and with
  // them the texts for a given seed.
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Gives an index from 0 to n - 1. n must be at least 1: for 0 the upper bound wraps round to the
  // largest size_t and the result would index far outside a table.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // The draw lies in [0, 1), so p is the share of calls that answer true: Chance(0.2) holds about
  // once in five.
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // N is deduced from the array, so a table can grow without a count to keep in step. The result
  // refers into the array, which must outlive its use.
  template <typename T, size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }

  std::string Space() {
    // Repeated entries act as weights: three of the seven are empty, so about 43 in 100 gaps hold
    // no space.
    static const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return Pick(kSpaces);
  }

  // The inside of a string literal, as written in a JSON text.
  std::string StringBody() {
    static const char* kPieces[] = {
        "plain",
        "with space",
        "<",
        ">",
        "&",
        "<script>&amp;</script>",
        "\\u2028",
        "\xe2\x80\xa8",
        "\\u2029",
        "\xe2\x80\xa9",
        "\\\"",
        "\\\\",
        "\\/",
        "\\n",
        "\\t",
        "\\r",
        "\\b",
        "\\f",
        "\\u0001",
        "\\u001f",
        "\\u007f",
        "\x7f",
        "caf\xc3\xa9",
        "\xe4\xb8\xad\xe6\x96\x87",
        "\xf0\x9f\x98\x80",
        "\\ud83d\\ude00",
        "\\ud800",
        "\\udc00",
        "\\ud800\\u0041",
        "\xff",
        "\xc3",
        "\xed\xa0\x80",
        "\xe4\xb8",
        "\xf4\x90\x80\x80",
        "\\u00e9",
        "\\uFFFD",
        "\xef\xbf\xbd",
        "\\u0000",
        "'",
        "`",
        "%",
        "\xc2\xa0",
        "\xe3\x80\x80",
        "\\u003c",
    };
    std::string s;
    // Zero to four pieces; zero gives the empty string.
    size_t n = Below(5);
    for (size_t i = 0; i < n; ++i) s += Pick(kPieces);
    return s;
  }

  std::string Number() {
    // Many entries sit on an edge. Go changes to exponent form below 1e-6 and from 1e21 up.
    // 9007199254740993 is 2^53 + 1, which a double rounds to ...992; 2.5e-324 rounds up to the
    // smallest subnormal, and -1e-400 underflows to negative zero. None overflows a double.
    static const char* kNumbers[] = {
        "0",
        "-0",
        "1",
        "-1",
        "100",
        "0.1",
        "1e-7",
        "1e21",
        "1e20",
        "1E+2",
        "1.5e-10",
        "123456789012345678901234567890",
        "9007199254740993",
        "2.5e-324",
        "1e-400",
        "-1e-400",
        "4.9e-324",
        "1.7976931348623157e308",
        "0.000001",
        "0.0000001",
        "3.14159",
        "-2.5E-3",
        "1e6",
        "1.0",
        "-0.0",
        "12345678.9",
        "999999999999999999999",
        "1e+21",
        "100000000000000000000000",
        "0.30000000000000004",
        "5e-7",
        "1234567e-13",
    };
    switch (Below(4)) {
      case 0:
        return Pick(kNumbers);
      case 1:
        // The shift spreads the magnitudes: by 0 it keeps a full 64-bit integer, by 63 it leaves
        // just 0 or -1. Without it nearly all values would have 18 or 19 digits.
        return std::to_string(static_cast<int64_t>(rng_()) >> Below(64));
      case 2: {
        char buf[40];
        // Scales a fraction by a power of two from -100 to 99, so very small and very large values
        // both occur. The 17 significant digits printed next are enough to bring back the same
        // double.
        double d = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), static_cast<int>(Below(200)) - 100);
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
      }
      default: {
        char buf[40];
        // Zero to five decimals. With none, a value such as -0.3 prints as "-0", which is still a
        // legal JSON number.
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(Below(6)),
                      std::uniform_real_distribution<double>(-1000, 1000)(rng_));
        return buf;
      }
    }
  }

  std::string Key() {
    static const char* kKeys[] = {
        "a",   "b",   "A",       "B",     "name", "Name",     "NAME",     "",  "z", "\xe4\xb8\xad",
        "<k>", "a&b", "\\u0061", "k\xff", "aa",   "a\\u2028", "\xc3\xa9", "_", "1", "\\n"};
    return Pick(kKeys);
  }

  std::string Value(int depth) {
    // At depth 0 only kinds 0 to 3 are drawn, which are scalars, and each nested call passes depth
    // - 1, so the recursion ends. Strings and objects own two kinds each and so come up twice as
    // often as numbers, literals or arrays.
    size_t kind = depth <= 0 ? Below(4) : Below(7);
    switch (kind) {
      case 0:
        return Number();
      case 1:
        return "\"" + StringBody() + "\"";
      case 2: {
        static const char* kLiterals[] = {"true", "false", "null"};
        return Pick(kLiterals);
      }
      case 3:
        return "\"" + StringBody() + "\"";
      case 4:
      case 5: {
        std::string s = "{" + Space();
        size_t n = Below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) s += "," + Space();
          s += "\"" + Key() + "\"" + Space() + ":" + Space() + Value(depth - 1) + Space();
        }
        return s + "}";
      }
      default: {
        std::string s = "[" + Space();
        size_t n = Below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) s += "," + Space();
          s += Value(depth - 1) + Space();
        }
        return s + "]";
      }
    }
  }

  // A copy of s with a few bytes changed, removed or cut off.
  std::string Mutate(std::string s) {
    static const char kBytes[] = "{}[],:\"\\ 0123456789.eE+-tfnulx\xff\x01\t";
    // One to three edits. The loop also stops once the text is empty, since Below(0) has no valid
    // result. The outcome may still be valid JSON, so callers can't assume a refusal.
    size_t n = 1 + Below(3);
    for (size_t i = 0; i < n && !s.empty(); ++i) {
      size_t at = Below(s.size());
      switch (Below(4)) {
        case 0:
          // sizeof counts the terminating NUL; the - 1 keeps it out of the choice.
          s[at] = kBytes[Below(sizeof kBytes - 1)];
          break;
        case 1:
          s.erase(at, 1);
          break;
        case 2:
          s.insert(at, 1, kBytes[Below(sizeof kBytes - 1)]);
          break;
        default:
          // Keeps the first at bytes; at == 0 empties the text.
          s.resize(at);
          break;
      }
    }
    return s;
  }

 private:
  // All draws share this one state, so adding or removing a single draw changes every text
  // generated after it.
  std::mt19937_64 rng_;
};

// Makes failure messages readable: bytes outside printable ASCII become \xNN, so 0xe4 shows as
// \xe4. The loop variable is unsigned because a negative char would be widened and print as
// ffffffe4.
std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// ---------------------------------------------------------------- generic values

TEST(JsonGo, CanonOfGenericValuesEqualsGo) {
  // Each input pairs the kind of target Go decodes into, "any" here and "rec" for records, with
  // the JSON text.
  std::vector<std::pair<std::string, std::string>> inputs;
  // The cases named for the canonical form.
  const char* fixed[] = {
      R"({"z":{"b":[1,{"y":1,"x":2}],"a":null},"a":true})",
      R"({"b":1,"a":2,"A":3,"":4,"\u00e9":5,"aa":6})",
      "[1e-7, 1e21, 0.1, 100, 1e20, 1e-6, 123456789, -0, 1E400]",
      "[1e-7, 1e21, 0.1, 100, 1e20, 1e-6, 123456789, -0, 5e-324, 1.7976931348623157e308]",
      "\"<a href=\\\"x\\\">&amp;</a>\"",
      "\"\xe2\x80\xa8\xe2\x80\xa9 \\u2028\\u2029\"",
      "\"bad \xff\xfe bytes \xe4\xb8 and \xed\xa0\x80 surrogate\"",
      "{\"k\xff\":\"v\xc3\"}",
      "\"\\u0000\\u001f\\u007f\\t\\n\\r\\b\\f\"",
      "  {\"nested\" : {\"deeper\" : {\"deepest\" : [ [ [ ] ] , { } ]}}}  ",
      "{\"a\":1,\"a\":2}",
      "12345678901234567890",
      "\"\\ud83d\\ude00 \\ud83d x \\ude00\"",
      "[] ",
      "{}x",
      "[1,]",
      "\"\t\"",
      "nul",
      "",
  };
  // Some fixed texts are malformed, such as "[1,]", "{}x" and the empty text, so that refusals are
  // compared as well as output.
  for (const char* f : fixed) inputs.emplace_back("any", f);
  Gen gen(20261214);
  // Each round adds a well-formed text and a damaged copy of it: 3000 texts on top of the fixed
  // ones.
  for (int i = 0; i < 1500; ++i) {
    std::string doc = gen.Space() + gen.Value(4) + gen.Space();
    inputs.emplace_back("any", doc);
    inputs.emplace_back("any", gen.Mutate(doc));
  }
  auto answers = RunGo(inputs);
  // Answers are matched to inputs by index, so a short reply has to stop the test before the loop
  // reads past its end.
  ASSERT_EQ(answers.size(), inputs.size());
  int compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& doc = inputs[i].second;
    auto v = Parse(doc);
    // Both sides must agree on whether the text is acceptable before output matters. The assertion
    // is fatal, so the first disagreement ends the test with both results printed.
    ASSERT_EQ(static_cast<bool>(v), answers[i].ok) << "input: " << Show(doc) << "\ngo: " << Show(answers[i].out)
                                                   << "\nours: " << (v ? Show(Write(*v)) : v.error().Text());
    // Refused by both sides: there is no value to write.
    if (!v) continue;
    ASSERT_EQ(Write(*v), MendGo(answers[i].out)) << "input: " << Show(doc);
    ++compared;
  }
  // Guards against an empty success: if both sides refused nearly everything, the loop would pass
  // with little compared. The 1500 undamaged texts alone don't reach the bound; at least one more
  // must be accepted.
  EXPECT_GT(compared, 1500);
}

// ---------------------------------------------------------------- records

struct GoInner {
  // The order of these fields matters to the brace initialisers in the tests, such as GoInner{"i",
  // {}, 0}.
  std::string Name;
  List<std::string> Tags;
  double Score = 0;
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &GoInner::Name), F("tags", &GoInner::Tags), F("score", &GoInner::Score, kOmitEmpty)};
  }
};

// The twin of Rec in testdata/gojson/main.go.
struct GoRec {
  // The initialisers give scalars the zero values Go would, so an untouched GoRec corresponds to a
  // zeroed Go struct.
  std::string ID;
  int64_t Count = 0;
  double Ratio = 0;
  float Small = 0;
  bool Flag = false;
  std::string Note;
  List<int64_t> Ints;
  List<std::string> Opt;
  // Several types appear twice, once plain and once with kOmitEmpty, so that both the written and
  // the left-out form of an empty value are covered.
  std::optional<GoInner> Ptr;
  std::optional<GoInner> PtrOmit;
  GoInner Inner;
  List<GoInner> Items;
  std::map<std::string, std::string> Attrs;
  Raw RawValue;
  Raw RawOmit;
  Time At;
  Duration Wait{};
  Duration WaitOmit{};
  Value Any;
  static constexpr auto JsonFields() {
    // Go writes struct fields in declaration order and the tests compare whole texts, so names,
    // order and options here have to agree with Rec; change both together.
    return std::tuple{F("ID", &GoRec::ID),
                      F("count", &GoRec::Count),
                      F("ratio", &GoRec::Ratio),
                      F("small", &GoRec::Small),
                      F("flag", &GoRec::Flag, kOmitEmpty),
                      F("note", &GoRec::Note, kOmitEmpty),
                      F("list", &GoRec::Ints),
                      F("opt", &GoRec::Opt, kOmitEmpty),
                      F("ptr", &GoRec::Ptr),
                      F("ptrOmit", &GoRec::PtrOmit, kOmitEmpty),
                      F("inner", &GoRec::Inner),
                      F("items", &GoRec::Items),
                      F("attrs", &GoRec::Attrs, kOmitEmpty),
                      F("raw", &GoRec::RawValue),
                      F("rawOmit", &GoRec::RawOmit, kOmitEmpty),
                      F("at", &GoRec::At),
                      F("wait", &GoRec::Wait),
                      F("waitOmit", &GoRec::WaitOmit, kOmitEmpty),
                      F("any", &GoRec::Any, kOmitEmpty)};
  }
};

// A round trip: each record is written here, Go decodes that text and marshals it again, and the
// result must equal what was sent. recs[0] stays untouched to cover the defaults.
TEST(JsonGo, RecordsWrittenAsGoWritesThem) {
  std::vector<GoRec> recs(4);
  recs[1].ID = "r1 <&> \xe2\x80\xa8 \x7f \xe4\xb8\xad";
  recs[1].Count = -42;
  recs[1].Ratio = 1e-7;
  // Has to be written with the digits a float needs, 0.1. Widened to double first it would come
  // out as 0.10000000149011612, and Go's float32 would not repeat that.
  recs[1].Small = 0.1f;
  recs[1].Flag = true;
  recs[1].Note = "note";
  // A list set to empty is distinct from one never set: Go writes [] for the first and null for a
  // nil slice.
  recs[1].Ints.SetEmpty();
  recs[1].Opt = {"x", ""};
  recs[1].Ptr = GoInner{"p", List<std::string>::Empty(), 0.5};
  // Present, though nothing in it is set. Go's omitempty keeps a non-nil pointer even when the
  // struct behind it is zero.
  recs[1].PtrOmit = GoInner{};
  recs[1].Inner.Tags = {"a", "b"};
  recs[1].Items = {GoInner{"i", {}, 0}, GoInner{"j", {"t"}, 1e21}};
  recs[1].Attrs = {{"z", "1"}, {"a", "2"}};
  // Go compacts raw JSON and escapes its '<' when marshalling. The texts match only if Write has
  // already dropped these spaces and escaped that '<'.
  recs[1].RawValue.bytes = " { \"b\" : [ 1.50 , \"\\u0041\\/<\" ] , \"a\" : null } ";
  recs[1].RawOmit.bytes = "[]";
  recs[1].At = Time::FromUnix(1797275202, 100000000);
  // Go marshals a duration as a count of nanoseconds, here 1500000000.
  recs[1].Wait = std::chrono::milliseconds(1500);
  recs[1].WaitOmit = std::chrono::nanoseconds(1);
  recs[1].Any = Parse(R"({"y":[1,2.5],"x":"\u003c"})").value();
  recs[2].Items.SetEmpty();
  recs[2].RawValue.bytes = "null";
  recs[2].Opt.SetEmpty();  // empty: left out like a null one
  // One nanosecond before the epoch: the seconds are rounded down to -1 and the fraction counts
  // forward from there.
  recs[2].At = Time::FromUnix(-1, 999999999);
  // The last number is 2^53 + 1, which would turn into ...992 if integers passed through a double
  // on the way.
  recs[3].Ints = {1, -2, 9007199254740993};
  recs[3].Ratio = 123456789.125;
  recs[3].Small = 16777216.0f;
  recs[3].Any = Value::String("\b\f");
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& r : recs) inputs.emplace_back("rec", Write(r));
  auto answers = RunGo(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A refusal by Go ends the test, while a differing text is only recorded with its index, so
    // the remaining records are still checked.
    ASSERT_TRUE(answers[i].ok) << Show(inputs[i].second) << "\n" << answers[i].out;
    EXPECT_EQ(inputs[i].second, MendGo(answers[i].out)) << i;
  }
}

// A record text of the kind Go's reader and ours must agree on.
std::string RecordDoc(Gen& g) {
  // About one name in five has its letters flipped at random, "count" to "CoUnt" for instance,
  // because Go matches struct members without regard to case.
  auto cased = [&](std::string name) {
    if (g.Chance(0.2)) {
      for (char& c : name) {
        if (g.Chance(0.5))
          c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      }
    }
    return "\"" + name + "\"";
  };
  auto str = [&] { return "\"" + g.StringBody() + "\""; };
  auto inner = [&] {
    std::string s = "{";
    if (g.Chance(0.7)) s += cased("name") + ":" + (g.Chance(0.1) ? std::string("null") : str()) + ",";
    if (g.Chance(0.7)) {
      s += cased("tags") + ":";
      if (g.Chance(0.2)) {
        s += "null";
      } else {
        s += "[";
        size_t n = g.Below(3);
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + str();
        s += "]";
      }
      s += ",";
    }
    if (g.Chance(0.3)) s += cased("score") + ":" + std::string(g.Chance(0.5) ? "0" : "2.5e-8") + ",";
    if (g.Chance(0.2)) s += "\"unknown\":{\"x\":[1,\"y\"]},";
    // Each optional member above ends with a comma, and the last one is dropped here. If none was
    // chosen, s is just "{" and stays as it is, giving "{}".
    if (s.back() == ',') s.pop_back();
    return s + "}";
  };
  const char* times[] = {"\"2026-12-14T19:06:42.1Z\"", "\"2026-12-14T19:06:42Z\"", "\"0001-01-01T00:00:00Z\"",
                         "\"2026-12-14T19:06:42.123456789Z\"", "null"};
  const char* smalls[] = {"0", "0.1", "1.5", "-3.25", "16777216", "1e-7", "null"};
  std::vector<std::string> members;
  if (g.Chance(0.8)) members.push_back(cased("ID") + ":" + str());
  // The value lies between -2^29 and 2^29 - 1, so both signs occur.
  if (g.Chance(0.8))
    members.push_back(cased("count") + ":" + std::to_string(static_cast<int64_t>(g.Below(1 << 30)) - (1 << 29)));
  if (g.Chance(0.8)) members.push_back(cased("ratio") + ":" + g.Number());
  if (g.Chance(0.5)) members.push_back(cased("small") + ":" + g.Pick(smalls));
  if (g.Chance(0.5)) members.push_back(cased("flag") + ":" + std::string(g.Chance(0.5) ? "true" : "false"));
  if (g.Chance(0.5)) members.push_back(cased("note") + ":" + str());
  if (g.Chance(0.5))
    members.push_back(cased("list") + ":" + std::string(g.Chance(0.3) ? "null" : g.Chance(0.5) ? "[]" : "[1,2,-3]"));
  if (g.Chance(0.5))
    members.push_back(cased("opt") + ":" + std::string(g.Chance(0.3) ? "null" : g.Chance(0.5) ? "[]" : "[\"a\"]"));
  if (g.Chance(0.5)) members.push_back(cased("ptr") + ":" + (g.Chance(0.3) ? std::string("null") : inner()));
  if (g.Chance(0.5)) members.push_back(cased("ptrOmit") + ":" + (g.Chance(0.3) ? std::string("null") : inner()));
  if (g.Chance(0.5)) members.push_back(cased("inner") + ":" + (g.Chance(0.1) ? std::string("null") : inner()));
  if (g.Chance(0.5)) {
    std::string items = "[";
    size_t n = g.Below(3);
    for (size_t i = 0; i < n; ++i) items += (i ? "," : "") + inner();
    members.push_back(cased("items") + ":" + (g.Chance(0.2) ? std::string("null") : items + "]"));
  }
  if (g.Chance(0.5)) {
    std::string attrs = "{";
    size_t n = g.Below(4);
    // Keys may repeat within attrs, which tests how duplicates are resolved. The std::string
    // around the separator is needed because two plain character pointers can't be added.
    for (size_t i = 0; i < n; ++i) attrs += std::string(i ? "," : "") + "\"" + g.Key() + "\":" + str();
    members.push_back(cased("attrs") + ":" + (g.Chance(0.2) ? std::string("null") : attrs + "}"));
  }
  if (g.Chance(0.6)) {
    // Raw values: valid UTF-8 and finite numbers (both are rewritten here on
    // purpose, where Go copies them).
    std::string raw;
    // Draws again until a value passes both checks. Escaped lone surrogates can still get through,
    // since their spelling is plain ASCII.
    do {
      raw = g.Value(3);
    } while (!text::ValidUTF8(raw) || !Valid(raw));
    members.push_back(cased(g.Chance(0.5) ? "raw" : "rawOmit") + ":" + g.Space() + raw + g.Space());
  }
  if (g.Chance(0.5)) members.push_back(cased("at") + ":" + g.Pick(times));
  if (g.Chance(0.5)) members.push_back(cased("wait") + ":" + std::to_string(g.Below(1000000000)));
  // "0" is an empty value for omitempty, so it is read but left out when Go writes the record; "7"
  // is kept.
  if (g.Chance(0.5)) members.push_back(cased("waitOmit") + ":" + std::string(g.Chance(0.5) ? "0" : "7"));
  if (g.Chance(0.5)) members.push_back(cased("any") + ":" + g.Value(2));
  if (g.Chance(0.3)) members.push_back("\"zzUnknown\":" + g.Value(2));
  // Type errors, which both must refuse.
  if (g.Chance(0.05)) members.push_back(cased("count") + ":\"12\"");
  if (g.Chance(0.05)) members.push_back(cased("flag") + ":1");
  if (g.Chance(0.05)) members.push_back(cased("items") + ":{}");
  // The shuffle's engine is seeded from g, so the member order is as repeatable as the rest of the
  // text.
  std::shuffle(members.begin(), members.end(), std::mt19937(static_cast<unsigned>(g.Below(1u << 31))));
  std::string doc = "{" + g.Space();
  for (size_t i = 0; i < members.size(); ++i) doc += (i ? "," : "") + g.Space() + members[i] + g.Space();
  return doc + "}";
}

bool HasNonFinite(const std::string& doc) {
  // Non-finite numbers are refused even where Go skips them (unknown members).
  Reader r(doc, Mode::kLenient);
  // Walks the whole text without a target type, so mismatches such as a string for count don't
  // show up here. A refusal is recognised by its wording: if that message changes, this function
  // has to follow.
  auto st = r.SkipValue();
  return !st && st.error().Text().find("cannot unmarshal number") != std::string::npos;
}

TEST(JsonGo, RecordsReadAsGoReadsThem) {
  Gen gen(42);
  std::vector<std::pair<std::string, std::string>> inputs;
  // Texts passed over don't count, so exactly 800 reach Go.
  while (inputs.size() < 800) {
    std::string doc = RecordDoc(gen);
    if (HasNonFinite(doc)) continue;
    inputs.emplace_back("rec", doc);
  }
  auto answers = RunGo(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  int compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& doc = inputs[i].second;
    auto r = Decode<GoRec>(doc);
    // Covers the type errors too: where Go refuses a record, Decode has to refuse it as well.
    ASSERT_EQ(static_cast<bool>(r), answers[i].ok)
        << "input: " << Show(doc) << "\ngo: " << Show(answers[i].out) << "\nours: " << (r ? "" : r.error().Text());
    if (!r) continue;
    // Compares the decoded records through their written form, so a member that was read
    // differently shows up as a difference in text.
    ASSERT_EQ(Write(*r), MendGo(answers[i].out)) << "input: " << Show(doc);
    ++compared;
  }
  // With about one text in seven carrying a type error, some 685 of the 800 should remain; the
  // bound leaves room for chance.
  EXPECT_GT(compared, 600);
}

}  // namespace
}  // namespace zek::json
