/*
 * Pins down the JSON writer and readers by example: the exact text written, the exact error texts,
 * and which inputs each mode refuses. The records at the top combine the member types and flags
 * under test; each test fills its own copies, so the tests share no state and can run in any
 * order. Write turns a value into text, Decode makes a new value from text, and Read fills an
 * existing one, which is why tests about kept members use Read. Parse gives a generic Value, while
 * Valid, Compact and Raw work on the text itself. The last test compares a codec compiled out of
 * line with the inline templates.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zek::json {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- records

struct Block {
  std::string Kind;
  std::string Text;
  static constexpr auto JsonFields() {
    // kOmitEmpty drops "text" when it is the empty string, so Block{"text", ""} is written as
    // {"kind":"text"}.
    return std::tuple{F("kind", &Block::Kind), F("text", &Block::Text, kOmitEmpty)};
  }
  // Needed by the tests that compare blocks, lists of blocks and optionals directly.
  bool operator==(const Block&) const = default;
};

// Brings the member types together with and without kOmitEmpty, so one record shows how each is
// written when unset, set to empty and filled.
struct Message {
  std::string ID;
  std::string Role;
  int64_t Seq = 0;
  // A List tells null from empty, which a std::vector cannot. With no omit flag here, both states
  // show up in the text, as null and [].
  List<Block> Blocks;
  List<std::string> Files;     // omitted when empty
  std::optional<Block> Reply;  // null when absent
  std::optional<int> Tokens;   // omitted when absent
  std::map<std::string, std::string> Meta;
  // Holds JSON text as bytes: reading keeps them exactly, writing compacts and escapes them.
  Raw Extra;
  bool Done = false;
  double Cost = 0;
  // Written as a whole number of nanoseconds, so 2s becomes 2000000000.
  Duration Took{};
  Time At;
  // The order of this tuple is the order of the members in the written text, which the tests
  // compare exactly. Reordering it breaks them.
  static constexpr auto JsonFields() {
    return std::tuple{F("ID", &Message::ID),
                      F("role", &Message::Role),
                      F("seq", &Message::Seq),
                      F("blocks", &Message::Blocks),
                      F("files", &Message::Files, kOmitEmpty),
                      F("reply", &Message::Reply),
                      F("tokens", &Message::Tokens, kOmitEmpty),
                      F("meta", &Message::Meta, kOmitEmpty),
                      F("extra", &Message::Extra, kOmitEmpty),
                      F("done", &Message::Done, kOmitEmpty),
                      F("cost", &Message::Cost, kOmitEmpty),
                      F("took", &Message::Took),
                      F("at", &Message::At)};
  }
};

// One member for each integer width or sign under test, plus a float, so range checks can be tried
// at each type's own limit.
struct Counts {
  int32_t Small = 0;
  uint8_t Byte = 0;
  uint64_t Big = 0;
  int64_t Wide = 0;
  float Single = 0;
  static constexpr auto JsonFields() {
    return std::tuple{F("small", &Counts::Small), F("byte", &Counts::Byte), F("big", &Counts::Big),
                      F("wide", &Counts::Wide), F("single", &Counts::Single)};
  }
};

// Puts Block inside a vector, a map and an optional, and adds a generic value, so strictness can
// be checked at each kind of nesting.
struct Outer {
  std::string Name;
  std::vector<Block> Items;
  std::map<std::string, Block> ByKey;
  std::optional<Block> Maybe;
  // A generic value takes part in the depth and duplicate checks although no record describes its
  // content.
  Value Any;
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &Outer::Name), F("items", &Outer::Items), F("byKey", &Outer::ByKey),
                      F("maybe", &Outer::Maybe), F("any", &Outer::Any, kOmitEmpty)};
  }
};

// Two members whose names differ only in case.
struct Cased {
  // The declared order matters: a key such as "id" matches neither name exactly and goes to the
  // first one that folds to it, "ID".
  std::string Upper, Lower, Other;
  static constexpr auto JsonFields() {
    return std::tuple{F("ID", &Cased::Upper), F("Id", &Cased::Lower), F("userName", &Cased::Other)};
  }
};

// One set of members read and written two ways: InlineItem by the templates
// in every file that uses it, FiledItem by the codec its own file compiles
// once (the form of records shared across folders).
struct ItemMembers {
  // A plain base without JsonFields of its own, so the two records below differ just in how they
  // are encoded.
  std::string Kind;
  std::string Text;
  List<std::string> Tags;
  std::optional<Block> Reply;
  int64_t N = 0;
};

// A single template supplies the names, order and flags for both records, so a difference in their
// output can come only from the codec path.
template <typename T>
constexpr auto ItemFields() {
  return std::tuple{F("kind", &T::Kind), F("text", &T::Text, kOmitEmpty), F("tags", &T::Tags, kOmitEmpty),
                    F("reply", &T::Reply), F("n", &T::N, kOmitEmpty)};
}

// Has no codec macro, so it is read and written by the generic templates.
struct InlineItem : ItemMembers {
  static constexpr auto JsonFields() { return ItemFields<InlineItem>(); }
};

// The macro makes the out-of-line write and read functions visible for this type;
// ZEK_JSON_CODEC_DEFINE below supplies their bodies.
struct FiledItem : ItemMembers {
  static constexpr auto JsonFields() { return ItemFields<FiledItem>(); }
  ZEK_JSON_CODEC(FiledItem);
};

ZEK_JSON_CODEC_DEFINE(FiledItem)

static_assert(detail::HasAdlWrite<FiledItem> && detail::HasAdlRead<FiledItem>);
// Without these checks a change to the macros could send both records down the same path, and
// JsonCodec would compare that path with itself.
static_assert(!detail::HasAdlWrite<InlineItem> && !detail::HasAdlRead<InlineItem>);

// Wraps either record in a list, an optional and a map, so the codec is reached through containers
// and not just at the top level.
template <typename T>
struct Holder {
  List<T> Items;
  std::optional<T> One;
  std::map<std::string, T> ByKey;
  static constexpr auto JsonFields() {
    return std::tuple{F("items", &Holder::Items), F("one", &Holder::One, kOmitEmpty),
                      F("byKey", &Holder::ByKey, kOmitEmpty)};
  }
};

// ---------------------------------------------------------------- writer

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80",
       "\"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte outside valid UTF-8 becomes \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xe4\xb8"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want) << c.want;
}

// Offsets 0 to 39 put each special on both sides of the boundaries at 16 and 32, and in the
// shorter tail, so the block path and the byte path must agree.
TEST(JsonWrite, EscapesAtEveryOffset) {
  // The fast path reads 16 bytes at a time: put each special byte at every
  // position around those blocks.
  const std::pair<std::string, std::string> specials[] = {{"\"", "\\\""},
                                                          {"\\", "\\\\"},
                                                          {"<", "\\u003c"},
                                                          {"&", "\\u0026"},
                                                          {"\n", "\\n"},
                                                          {"\x01", "\\u0001"},
                                                          {"\xff", "\\ufffd"},
                                                          {"\xe2\x80\xa8", "\\u2028"},
                                                          {"\xe4\xb8\xad", "\xe4\xb8\xad"},
                                                          {"\xe4", "\\ufffd"}};
  for (const auto& [raw, esc] : specials) {
    for (size_t at = 0; at < 40; ++at) {
      // The filler adds up to 40 bytes at each offset, so the special moves while the length stays
      // the same.
      std::string in = std::string(at, 'x') + raw + std::string(40 - at, 'y');
      std::string want = "\"" + std::string(at, 'x') + esc + std::string(40 - at, 'y') + "\"";
      ASSERT_EQ(Write(in), want) << at;
      // A sequence cut short by the end of the text.
      if (raw.size() > 1) {
        // Drops the last byte of the three-byte characters, so the text ends in the middle of a
        // sequence. A reader of whole sequences must not look past the end here.
        std::string cut = std::string(at, 'x') + raw.substr(0, raw.size() - 1);
        std::string cut_want = "\"" + std::string(at, 'x');
        // One replacement for each byte left over: E2 80 gives two.
        for (size_t k = 0; k + 1 < raw.size(); ++k) cut_want += "\\ufffd";
        ASSERT_EQ(Write(cut), cut_want + "\"") << at;
      }
    }
  }
}

TEST(JsonWrite, Numbers) {
  EXPECT_EQ(Write(int64_t{0}), "0");
  // The smallest value has no positive counterpart in int64_t, so a writer that negated it first
  // would overflow.
  EXPECT_EQ(Write(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Write(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Write(int8_t{-5}), "-5");
  EXPECT_EQ(Write(true), "true");
  struct Case {
    double in;
    const char* want;
  };
  // The pairs 1e20 with 1e21 and 1e-6 with 1e-7 mark where plain digits give way to an exponent.
  // NaN and infinity have no JSON form and become null; negative zero keeps its sign.
  const Case cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {-0.0, "-0"},
      {1.5e-10, "1.5e-10"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {std::nan(""), "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want);
  EXPECT_EQ(Write(0.1f), "0.1");  // the float's own shortest form, not the double's
  // 1500 milliseconds are 1500000000 nanoseconds.
  EXPECT_EQ(Write(Duration(1500ms)), "1500000000");
}

TEST(JsonWrite, RecordMembers) {
  Message m;
  m.ID = "m1";
  m.Role = "user";
  // Defaults: a never-filled list is null, optionals absent, nothing else.
  EXPECT_EQ(Write(m),
            R"({"ID":"m1","role":"user","seq":0,"blocks":null,"reply":null,"took":0,"at":"0001-01-01T00:00:00Z"})");
  // Blocks has no omit flag, so its change from null to empty is visible as [].
  m.Blocks.SetEmpty();
  m.Files.SetEmpty();  // empty and omit-empty: left out
  m.Tokens = 0;        // present optional, even with a zero value
  m.Reply = Block{"text", ""};
  // Inserted out of order on purpose. The expected order is by byte value: B (0x42), a, z, then é,
  // whose first byte is 0xC3.
  m.Meta = {{"z", "1"}, {"a", "2"}, {"\xc3\xa9", "3"}, {"B", "4"}};
  // The white space between tokens goes and `<` is escaped, but 2.50 keeps its trailing zero,
  // since a raw number is not reformatted.
  m.Extra.bytes = " { \"k\" : [1, 2.50, \"<\"] } ";
  m.Done = true;
  m.Cost = 0.25;
  m.Took = 2s;
  // The second argument is nanoseconds; 100000000 of them print as .1, without trailing zeros.
  m.At = Time::FromUnix(1797275202, 100000000);
  EXPECT_EQ(Write(m),
            "{\"ID\":\"m1\",\"role\":\"user\",\"seq\":0,\"blocks\":[],\"reply\":{\"kind\":\"text\"},\"tokens\":0,"
            "\"meta\":{\"B\":\"4\",\"a\":\"2\",\"z\":\"1\",\"\xc3\xa9\":\"3\"},"
            "\"extra\":{\"k\":[1,2.50,\"\\u003c\"]},\"done\":true,\"cost\":0.25,\"took\":2000000000,"
            "\"at\":\"2026-12-14T19:06:42.1Z\"}");
  m.Blocks = {Block{"code", "x"}};
  m.Files = {"a.go"};
  // Searches for a fragment because the rest of the record was already compared above.
  EXPECT_NE(Write(m).find(R"("blocks":[{"kind":"code","text":"x"}],"files":["a.go"])"), std::string::npos);
}

TEST(JsonWrite, ListNullAndEmpty) {
  // Walks one list through its states in turn: null, empty, filled, and back to null, which also
  // drops the element.
  List<int> l;
  EXPECT_TRUE(l.IsNull());
  EXPECT_EQ(Write(l), "null");
  l.SetEmpty();
  EXPECT_FALSE(l.IsNull());
  EXPECT_EQ(Write(l), "[]");
  l.push_back(1);
  EXPECT_EQ(Write(l), "[1]");
  l.SetNull();
  EXPECT_EQ(Write(l), "null");
  EXPECT_EQ(Write(List<int>::Empty()), "[]");
  EXPECT_EQ(Write(List<int>{}), "null") << "empty braces are the default: null";
  EXPECT_EQ(Write(List<int>{1}), "[1]");
  // Building from a vector gives a list that is present even when the vector has nothing in it,
  // unlike the empty braces above.
  EXPECT_EQ(Write(List<int>(std::vector<int>{})), "[]");
  // Null and empty have the same size but must compare unequal, or a round-trip check could miss
  // one turning into the other.
  EXPECT_NE(List<int>(), List<int>::Empty());
  // A plain vector has no null state.
  EXPECT_EQ(Write(std::vector<int>{}), "[]");
}

TEST(JsonWrite, RawValues) {
  struct Case {
    std::string raw, want;
  };
  // Raw text goes through three cases: nothing at all becomes null, valid JSON is compacted and
  // escaped where needed, and anything else is written as a quoted string. "1 2" belongs to the
  // last, as two values are not one JSON value. Number spellings such as 1E+2 are left alone.
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {" {\"a\" :\t[ 1 , 2 ]\n} ", R"({"a":[1,2]})"},
      // Escapes stay as written; only what the writer must escape changes.
      {R"("\u0041\/\u00e9 \n")", R"("\u0041\/\u00e9 \n")"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"a\xff\"", R"("a\ufffd")"},
      {"[1.0, 1E+2, -0]", "[1.0,1E+2,-0]"},
      {"\" spaced  string \"", R"(" spaced  string ")"},
      // Not JSON: kept, as a string.
      {"{bad", R"("{bad")"},
      {"1 2", R"("1 2")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(Raw{c.raw}), c.want) << c.raw;
  }
  std::string out;
  // Spaces go on either side of each token, including those around the whole text.
  EXPECT_TRUE(Compact(out, " [ true ,false,null ] "));
  EXPECT_EQ(out, "[true,false,null]");
  EXPECT_FALSE(Compact(out, "[1,]"));
  EXPECT_TRUE(Valid(" {} "));
  // Valid wants exactly one value: white space around it is fine, a second value or no value is
  // not.
  EXPECT_FALSE(Valid("{} {}"));
  EXPECT_FALSE(Valid(""));
}

// This Indent takes an output string and reports success, so it can refuse text that is not JSON,
// as the lone brace at the end shows.
TEST(JsonWrite, IndentAsGoDoes) {
  std::string out;
  // The string value holds a comma, a colon, braces and an escaped quote, which must pass through
  // without starting new lines.
  EXPECT_TRUE(Indent(out, R"({"a":[1,{"b":"x,:{\"}"}],"e":{},"l":[],"n":null})", "  "));
  EXPECT_EQ(out,
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{\\\"}\"\n    }\n  ],\n  \"e\": {},\n  \"l\": [],\n"
            "  \"n\": null\n}");
  out.clear();
  EXPECT_TRUE(Indent(out, "3", "  "));
  EXPECT_EQ(out, "3");
  EXPECT_FALSE(Indent(out, "{", "  "));
}

TEST(JsonWrite, GenericValues) {
  Value v = Value::MakeObject();
  // The number is 2^53 + 1. Passing it through a double would give ...992, so integers must be
  // stored apart from other numbers.
  v.Set("b", Value::Int(9007199254740993));  // exact, though no double holds it
  v.Set("a", Value::MakeArray({Value::Number(0.5), Value::Bool(false), Value(), Value::String("<")}));
  v.Set("c", Value::MakeObject());
  // "b" was set first but "a" is written first: the members of a generic object come out sorted by
  // name.
  EXPECT_EQ(Write(v), R"({"a":[0.5,false,null,"\u003c"],"b":9007199254740993,"c":{}})");
  EXPECT_EQ(v.Get("b")->AsInt(), 9007199254740993);
  EXPECT_EQ(v.Get("x"), nullptr);
  // "b" holds a number; asking for it as a string gives an empty string rather than an error.
  EXPECT_EQ(v.GetString("b"), "");
}

TEST(JsonWrite, InvalidUTF8InKeysAndNames) {
  // Map keys come from data, so they need the same UTF-8 repair as string values.
  std::map<std::string, int> m{{"k\xff", 1}};
  EXPECT_EQ(Write(m), R"({"k\ufffd":1})");
}

// ---------------------------------------------------------------- readers

TEST(JsonRead, RecordRoundTrip) {
  Message m;
  m.ID = "m1";
  m.Role = "assistant";
  m.Seq = 42;
  m.Blocks = {Block{"text", "\xe4\xbd\xa0\xe5\xa5\xbd <world>"}, Block{"code", "if a < b && c {\n}\n"}};
  // An empty Files is omitted and comes back as null, so the copies are compared by their text and
  // by chosen members rather than as whole records.
  m.Files.SetEmpty();
  m.Reply = Block{"x", "y"};
  m.Tokens = 7;
  m.Meta = {{"k", "v"}};
  // Already compact, with nothing that needs escaping, so these bytes survive the write unchanged
  // and can be compared directly.
  m.Extra.bytes = R"({"a":[1,2.50,"\u0041"]})";
  m.Cost = 1e-7;
  m.Took = 3ms;
  m.At = Time::FromUnix(1797275202, 123456789);
  std::string text = Write(m);
  // Canonical text has no unknown members, no duplicates and nothing after the value, so the three
  // modes must agree on it.
  for (Mode mode : {Mode::kLenient, Mode::kStrict, Mode::kFirstValue}) {
    auto back = Decode<Message>(text, mode);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Write(*back), text);
    EXPECT_EQ(back->Blocks, m.Blocks);
    EXPECT_EQ(back->Extra.bytes, m.Extra.bytes);
    EXPECT_EQ(back->At, m.At);
  }
}

TEST(JsonRead, ListStates) {
  struct Case {
    const char* in;
    bool null;
    size_t size;
  };
  // A missing member leaves the default, which is null, so the first two rows look alike. An array
  // with just a space in it is empty, not null.
  const Case cases[] = {
      {R"({})", true, 0},
      {R"({"blocks":null})", true, 0},
      {R"({"blocks":[]})", false, 0},
      {R"({"blocks":[ ]})", false, 0},
      {R"({"blocks":[{"kind":"a"}]})", false, 1},
  };
  for (const auto& c : cases) {
    auto m = Decode<Message>(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->Blocks.IsNull(), c.null) << c.in;
    EXPECT_EQ(m->Blocks.size(), c.size) << c.in;
  }
  // null empties a filled list; the null state survives a write.
  Message m;
  // Starts filled, so the check shows that reading null clears the list rather than skipping the
  // member.
  m.Blocks = {Block{"a", ""}};
  ASSERT_TRUE(Read(R"({"blocks":null})", m));
  EXPECT_TRUE(m.Blocks.IsNull());
  EXPECT_NE(Write(m).find(R"("blocks":null)"), std::string::npos);
}

TEST(JsonRead, NullSemantics) {
  // Every member named in the text below gets a non-default value first; otherwise "left as it
  // was" and "reset" could not be told apart.
  Message m;
  m.ID = "keep";
  m.Seq = 5;
  m.Done = true;
  m.Reply = Block{"r", ""};
  m.Tokens = 3;
  m.Meta = {{"a", "b"}};
  m.At = Time::FromUnix(1);
  ASSERT_TRUE(Read(R"({"ID":null,"seq":null,"done":null,"reply":null,"tokens":null,"meta":null,"at":null})", m));
  EXPECT_EQ(m.ID, "keep");  // null leaves a scalar as it was
  EXPECT_EQ(m.Seq, 5);
  EXPECT_TRUE(m.Done);
  EXPECT_EQ(m.At, Time::FromUnix(1));
  EXPECT_FALSE(m.Reply);  // and empties what can be empty
  EXPECT_FALSE(m.Tokens);
  EXPECT_TRUE(m.Meta.empty());
  Outer o;
  o.Name = "n";
  // A null at the top leaves the whole record alone, as it does a scalar.
  ASSERT_TRUE(Read("null", o));
  EXPECT_EQ(o.Name, "n");
  ASSERT_TRUE(Read(R"({"any":null})", o));
  EXPECT_TRUE(o.Any.IsNull());
  // Raw keeps a null as its bytes.
  ASSERT_TRUE(Read(R"({"extra":null})", m));
  // For Raw the text null is content: four bytes, not an empty string.
  EXPECT_EQ(m.Extra.bytes, "null");
}

TEST(JsonRead, MembersMissingKeepValues) {
  Message m;
  m.ID = "a";
  m.Role = "user";
  // Read writes to the members present in the text and leaves the others, so a partial text works
  // as an update.
  ASSERT_TRUE(Read(R"({"role":"assistant"})", m));
  EXPECT_EQ(m.ID, "a");
  EXPECT_EQ(m.Role, "assistant");
}

TEST(JsonRead, CaseInsensitiveMembers) {
  struct Case {
    const char* in;
    std::string upper, lower, other;
  };
  // An exact name beats a folded one, whatever the order of the fields. Folding covers letter case
  // alone, so "user_name" does not match "userName" and is ignored as unknown.
  const Case cases[] = {
      {R"({"ID":"1"})", "1", "", ""},
      {R"({"Id":"2"})", "", "2", ""},  // exact match first
      {R"({"id":"3"})", "3", "", ""},  // else the first folding match
      {R"({"iD":"4","USERNAME":"u"})", "4", "", "u"},
      {R"({"username":"v","userName":"w"})", "", "", "w"},  // last wins
      {R"({"user_name":"x"})", "", "", ""},
  };
  for (const auto& c : cases) {
    auto v = Decode<Cased>(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->Upper, c.upper) << c.in;
    EXPECT_EQ(v->Lower, c.lower) << c.in;
    EXPECT_EQ(v->Other, c.other) << c.in;
  }
  // Strict: two spellings of one member are a duplicate.
  EXPECT_FALSE(Decode<Cased>(R"({"username":"v","userName":"w"})", Mode::kStrict));
  // Each key has an exact match of its own here, so these are two members and not one given twice.
  EXPECT_TRUE(Decode<Cased>(R"({"ID":"v","Id":"w"})", Mode::kStrict));
}

TEST(JsonRead, StrictRefusals) {
  struct Case {
    std::string in;
    const char* why;
  };
  // Each row breaks one rule, at the top or inside a list, map, optional or generic value, so
  // strictness has to be passed down to nested readers. The last row gives its length, 13, to keep
  // the NUL that follows the 12 bytes of JSON.
  const Case cases[] = {
      {R"({"name":"n","extra":1})", "unknown member at the top"},
      {R"({"items":[{"kind":"a","bogus":true}]})", "unknown member in a list element"},
      {R"({"byKey":{"k":{"kind":"a","bogus":null}}})", "unknown member in a map value"},
      {R"({"maybe":{"kind":"a","deep":{"x":[1]}}})", "unknown member in an optional"},
      {R"({"name":"a","name":"b"})", "duplicate member"},
      {R"({"name":"a","NAME":"b"})", "duplicate member in another case"},
      {R"({"byKey":{"k":{},"k":{}}})", "duplicate map key"},
      {R"({"any":{"a":1,"a":2}})", "duplicate key in a generic value"},
      {R"({"name":"a"} x)", "trailing content"},
      {R"({"name":"a"}{})", "a second value"},
      {std::string("{\"name\":\"a\"}\0", 13), "a trailing NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decode<Outer>(c.in, Mode::kStrict)) << c.why;
  }
  // The lenient reader ignores unknown members and lets the last duplicate
  // win, but still refuses trailing content; the first-value reader stops
  // after the value.
  auto lenient = Decode<Outer>(R"({"name":"a","extra":{"x":[1,{}]},"items":[{"kind":"k","bogus":1}],"name":"b"})");
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->Name, "b");
  EXPECT_EQ(lenient->Items.size(), 1u);
  EXPECT_FALSE(Decode<Outer>(R"({"name":"a"} x)"));
  // The length of 3 keeps the NUL in the text; it is not white space, so it counts as trailing
  // content.
  EXPECT_FALSE(Decode<Outer>(std::string("{}\0", 3)));
  auto first = Decode<Outer>(R"({"name":"a"} trailing {garbage)", Mode::kFirstValue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "a");
  // White space around the value is accepted even in strict mode.
  EXPECT_TRUE(Decode<Outer>("  {}  \n", Mode::kStrict));
}

TEST(JsonRead, ErrorTexts) {
  struct Case {
    std::string in;
    Mode mode;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"a","extra":1})", Mode::kStrict, R"(json: unknown field "extra")"},
      {R"({"name":"a","name":"b"})", Mode::kStrict, R"(json: duplicate field "name")"},
      {R"({"name":"a"} x)", Mode::kLenient, "invalid character 'x' after top-level value"},
      {R"({"name":"a")", Mode::kLenient, "unexpected end of JSON input"},
      {"", Mode::kLenient, "unexpected end of JSON input"},
      {R"({"name":tru})", Mode::kLenient, "invalid character '}' in literal true (expecting 'e')"},
      {R"({"name":"a\q"})", Mode::kLenient, "invalid character 'q' in string escape code"},
      {"{\"name\":\"a\nb\"}", Mode::kLenient, "invalid character '\\n' in string literal"},
      // The whole character, not its first byte read as one (a byte order
      // mark is not 'ï'); a byte that begins no character as such.
      {"{\"name\":\xff}", Mode::kLenient, "invalid character '\\xff' looking for beginning of value"},
      {"\xef\xbb\xbf{}", Mode::kLenient, "invalid character '\\ufeff' looking for beginning of value"},
      {"{\"name\":\xc3\xa9}", Mode::kLenient, "invalid character '\xc3\xa9' looking for beginning of value"},
      {"{\"name\":\xc3}", Mode::kLenient, "invalid character '\\xc3' looking for beginning of value"},
      {R"({"name":1})", Mode::kLenient, "json: cannot unmarshal number into value of type string"},
      {R"({"name":"a",})", Mode::kLenient, "invalid character '}' looking for beginning of object key string"},
      // A malformed value is reported as such, not as a type mismatch.
      {R"({"name":[1,]})", Mode::kLenient, "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = Decode<Outer>(c.in, c.mode);
    // Stops the test on an unexpected success, because the next line asks for the error.
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
}

TEST(JsonRead, Depth) {
  // Gives n opening and n closing brackets, so the nesting depth is exactly n and the text is
  // otherwise valid.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limits are inclusive: 64 levels in strict mode and 1000 in lenient mode pass, one more
  // fails.
  EXPECT_TRUE(Parse(nested(64), Mode::kStrict));
  EXPECT_FALSE(Parse(nested(65), Mode::kStrict));
  EXPECT_TRUE(Parse(nested(1000)));
  EXPECT_FALSE(Parse(nested(1001)));
  // Records count their levels as well.
  std::string deep;
  // 70 objects plus the enclosing record make 71 levels, over the strict limit but well under the
  // lenient one.
  for (int i = 0; i < 70; ++i) deep += R"({"x":)";
  deep += "1";
  for (int i = 0; i < 70; ++i) deep += "}";
  Outer o;
  EXPECT_TRUE(Read(R"({"any":)" + deep + "}", o));
  EXPECT_FALSE(Read(R"({"any":)" + deep + "}", o, Mode::kStrict));
  EXPECT_FALSE(Read(R"({"extra":)" + deep + "}", o, Mode::kStrict)) << "unknown anyway";
  // Huge nesting fails cleanly, in every reader.
  std::string huge(1 << 20, '[');
  // About a million open brackets. Each reader has to give up at its depth limit, since recursing
  // once per bracket could exhaust the stack.
  EXPECT_FALSE(Parse(huge));
  EXPECT_FALSE(Parse(huge, Mode::kStrict));
  EXPECT_FALSE(Valid(huge));
  // "extra" is unknown to Outer, so this reaches the code that skips values, which needs a depth
  // limit as well.
  EXPECT_FALSE(Decode<Outer>(R"({"extra":)" + huge));
  EXPECT_FALSE(Decode<Raw>(huge));
}

TEST(JsonRead, Integers) {
  struct Case {
    const char* in;
    Mode mode;
    bool ok;
    int64_t wide = 0;
  };
  // A number with a fraction or an exponent is refused for an integer member even when its value
  // is whole, as 1.0 and 1e2 are, whatever the mode. The rows with 9223372036854775808 and its
  // negative show the uneven limits of int64_t.
  const Case cases[] = {
      {R"({"wide":12})", Mode::kStrict, true, 12},
      {R"({"wide":-0})", Mode::kStrict, true, 0},
      {R"({"wide":-9223372036854775808})", Mode::kStrict, true, std::numeric_limits<int64_t>::min()},
      {R"({"wide":9223372036854775808})", Mode::kLenient, false},
      {R"({"wide":1.0})", Mode::kStrict, false},
      {R"({"wide":1e2})", Mode::kStrict, false},
      {R"({"wide":1.0})", Mode::kLenient, false},
      {R"({"wide":1e2})", Mode::kLenient, false},
      {R"({"wide":1.0})", Mode::kFirstValue, false},
      {R"({"wide":1.5})", Mode::kLenient, false},
      {R"({"wide":"12"})", Mode::kLenient, false},
      {R"({"wide":true})", Mode::kLenient, false},
      {R"({"wide":1e400})", Mode::kLenient, false},
  };
  for (const auto& c : cases) {
    auto v = Decode<Counts>(c.in, c.mode);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.in;
    // A refused row has no value to look at, so the number is compared just for successful reads.
    if (v && c.ok) {
      EXPECT_EQ(v->Wide, c.wide) << c.in;
    }
  }
  // Narrow types check their range.
  EXPECT_TRUE(Decode<Counts>(R"({"small":2147483647,"byte":255,"big":18446744073709551615})"));
  // One past the largest int32_t; the value must be checked before it is narrowed, or it would
  // wrap.
  EXPECT_FALSE(Decode<Counts>(R"({"small":2147483648})"));
  EXPECT_FALSE(Decode<Counts>(R"({"byte":256})"));
  EXPECT_FALSE(Decode<Counts>(R"({"byte":-1})"));
  // A minus sign is out of range for an unsigned member, not a large number.
  EXPECT_FALSE(Decode<Counts>(R"({"big":-1})"));
  EXPECT_FALSE(Decode<Counts>(R"({"big":18446744073709551616})"));
  auto f = Decode<Counts>(R"({"single":0.1})");
  ASSERT_TRUE(f);
  // Compared with 0.1f, because the nearest float to 0.1 differs from the nearest double.
  EXPECT_EQ(f->Single, 0.1f);
  EXPECT_EQ(Write(*f), R"({"small":0,"byte":0,"big":0,"wide":0,"single":0.1})");
}

TEST(JsonRead, NumbersBeyondTheDoubleRange) {
  // The last two look harmless by mantissa or exponent but also pass the largest double, about
  // 1.797e308: 123456789e301 is about 1.23e309 and 0.1e310 is 1e309.
  for (const char* n : {"1e400", "-1e400", "1e309", "1e999", "123456789e301", "0.1e310"}) {
    // Refused where the number is read...
    EXPECT_FALSE(Parse(n)) << n;
    EXPECT_FALSE(Parse(n, Mode::kStrict)) << n;
    EXPECT_FALSE(Decode<double>(n)) << n;
    // An integer member refuses these for their exponent or fraction already.
    EXPECT_FALSE(Decode<Counts>(std::string(R"({"wide":)") + n + "}")) << n;
    // ...but the text is valid JSON, and a member nobody reads is skipped.
    EXPECT_TRUE(Valid(n)) << n;
    EXPECT_TRUE(Valid(std::string(R"({"a":[)") + n + "]}")) << n;
    // Raw does not convert the number, so its range does not matter and the spelling is kept.
    auto raw = Decode<Raw>(n);
    ASSERT_TRUE(raw) << n;
    EXPECT_EQ(raw->bytes, n);
    // Skipping an unknown member checks its grammar without computing its value.
    EXPECT_TRUE(Decode<Outer>(std::string(R"({"unknown":[)") + n + "]}")) << n;
    EXPECT_TRUE(Decode<Outer>(std::string(R"({"unknown":)") + n + "}", Mode::kFirstValue)) << n;
    std::string compact;
    EXPECT_TRUE(Compact(compact, std::string("[ ") + n + " ]")) << n;
    EXPECT_EQ(compact, std::string("[") + n + "]");
  }
  // Malformed numbers stay malformed wherever they are.
  for (const char* n : {"1e", "01", "-", "1.", ".5", "1e+"}) {
    // Grammar is checked even where the value is not used, so these fail both alone and inside a
    // skipped member.
    EXPECT_FALSE(Valid(n)) << n;
    EXPECT_FALSE(Decode<Outer>(std::string(R"({"unknown":)") + n + "}")) << n;
  }
  // JSON has no words for these values, though many number parsers accept them.
  for (const char* n : {"NaN", "Infinity", "-Infinity", "nan"}) EXPECT_FALSE(Parse(n)) << n;
  // Underflow reads as zero; the smallest subnormal is not an underflow.
  EXPECT_EQ(Decode<double>("1e-400").value(), 0.0);
  // Rounding to zero must keep the sign, which == cannot show because 0.0 equals -0.0.
  EXPECT_TRUE(std::signbit(Decode<double>("-1e-400").value()));
  EXPECT_EQ(Decode<double>("5e-324").value(), 5e-324);
  EXPECT_EQ(Decode<double>("1.7976931348623157e308").value(), 1.7976931348623157e308);
  // The exponent alone is beyond 308, but the digit stands 29 places after the point, so the value
  // is 1e301. The range has to be judged on the number as a whole.
  EXPECT_EQ(Decode<double>("0.00000000000000000000000000001e330").value(), 1e301);
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate then a letter
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},  // invalid bytes become U+FFFD
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe4\xb8\xad\xe6\x96\x87\"", "\xe4\xb8\xad\xe6\x96\x87"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto s = Decode<std::string>(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().Text();
    EXPECT_EQ(*s, c.want) << c.in;
  }
  // Keys are decoded the same way.
  auto m = Decode<std::map<std::string, int>>("{\"k\xff\":1,\"\\u006b\":2}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count("k\xef\xbf\xbd"), 1u);
  EXPECT_EQ(m->count("k"), 1u);
  // Long strings cross the 16-byte blocks of the fast path.
  for (size_t at = 0; at < 40; ++at) {
    // An escape, a three-byte character and an invalid byte stand together, so as they move, each
    // falls on either side of a 16-byte boundary.
    std::string in = "\"" + std::string(at, 'a') + "\\n\xe4\xb8\xad\xff" + std::string(40 - at, 'b') + "\"";
    std::string want = std::string(at, 'a') + "\n\xe4\xb8\xad\xef\xbf\xbd" + std::string(40 - at, 'b');
    ASSERT_EQ(Decode<std::string>(in).value(), want) << at;
  }
}

TEST(JsonRead, Malformed) {
  const char* cases[] = {
      "",
      " ",
      "{",
      "}",
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" 1}",
      "{1:2}",
      "{'a':1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "tru",
      "nul",
      "nulll",
      "falsey",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\",
      "\"a\tb\"",
      "[1]]",
      "{}}",
      "\"\\ud800\\u12\"",
      "1 2",
      "[\"a\",]",
      "{\"a\":1 \"b\":2}",
      "\xef\xbb\xbf{}",
  };
  // Three routes through the grammar: building a value, checking alone, and keeping the bytes. A
  // text that one of them accepted would make them disagree on what JSON is.
  for (const char* in : cases) {
    EXPECT_FALSE(Parse(in)) << in;
    EXPECT_FALSE(Valid(in)) << in;
    EXPECT_FALSE(Decode<Raw>(in)) << in;
  }
  // A NUL byte is just an invalid character.
  EXPECT_FALSE(Parse(std::string("[1,\0]", 5)));
  // The explicit lengths keep the NUL and the bytes after it; a plain literal would end early and
  // test an unclosed text instead.
  EXPECT_FALSE(Parse(std::string("\"a\0\"", 4)));
}

// Each text is valid JSON, so what is refused is the kind of value, not the grammar. Nothing is
// converted: "true" is no bool, and a duration is accepted as a number but not as "1s".
TEST(JsonRead, TypeMismatches) {
  EXPECT_FALSE(Decode<Outer>(R"({"name":1})"));
  EXPECT_FALSE(Decode<Outer>(R"({"name":{}})"));
  EXPECT_FALSE(Decode<Outer>(R"({"items":{}})"));
  EXPECT_FALSE(Decode<Outer>(R"({"items":["a"]})"));
  EXPECT_FALSE(Decode<Outer>(R"({"byKey":[]})"));
  // The kind is checked for the top-level record too.
  EXPECT_FALSE(Decode<Outer>(R"([])"));
  EXPECT_FALSE(Decode<Message>(R"({"done":"true"})"));
  EXPECT_FALSE(Decode<Message>(R"({"at":"yesterday"})"));
  EXPECT_FALSE(Decode<Message>(R"({"at":1})"));
  EXPECT_FALSE(Decode<Message>(R"({"took":"1s"})"));
}

TEST(JsonRead, RawValuesByteExact) {
  const std::string raws[] = {
      R"({ "b" : [1, 2.50, 1E+2, -0.0],  "a":"\u0041\/" })",
      R"("text with \"quotes\" and \\ and \u00e9")",
      "[\n  true,\n  false,\n  null\n]",
      "12345678901234567890123456789",
      "\"\xe4\xb8\xad\"",
  };
  for (const auto& raw : raws) {
    // The extra spaces stand outside the raw value and must not become part of its bytes.
    std::string doc = R"({"ID":"x", "extra" :  )" + raw + R"(  ,"role":"r"})";
    for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
      auto m = Decode<Message>(doc, mode);
      ASSERT_TRUE(m) << raw;
      EXPECT_EQ(m->Extra.bytes, raw) << "read keeps the bytes";
      // Canonical text reads back to the same canonical text.
      std::string canon = Write(*m);
      // The first write may compact the raw bytes, so the second round is compared with the
      // canonical text and not with the original.
      auto again = Decode<Message>(canon, mode);
      ASSERT_TRUE(again);
      EXPECT_EQ(Write(*again), canon);
    }
  }
  // An already compact raw value is written byte for byte.
  Message m;
  m.Extra.bytes = R"({"b":[1,2.50,1E+2,-0.0],"a":"\u0041\/"})";
  EXPECT_NE(Write(m).find(m.Extra.bytes), std::string::npos);
}

TEST(JsonRead, MapsAndOptionals) {
  Outer o;
  // "a" has a Text that the new input leaves out, and "z" is not mentioned at all, so the two show
  // what is replaced and what stays.
  o.ByKey["a"] = Block{"old", "keep?"};
  o.ByKey["z"] = Block{"z", ""};
  ASSERT_TRUE(Read(R"({"byKey":{"a":{"kind":"new"},"b":{"kind":"b"}}})", o));
  // Members are added to the map; each read value starts from zero.
  ASSERT_EQ(o.ByKey.size(), 3u);
  // The old Text is gone: a map value is read into a fresh Block that replaces the one under its
  // key.
  EXPECT_EQ(o.ByKey["a"], (Block{"new", ""}));
  EXPECT_EQ(o.ByKey["z"].Kind, "z");
  o.Maybe = Block{"k", "t"};
  ASSERT_TRUE(Read(R"({"maybe":{"kind":"k2"}})", o));
  // The opposite of a map value: the Block already in the optional is updated, so "t" stays.
  EXPECT_EQ(*o.Maybe, (Block{"k2", "t"})) << "a present optional is read into";
  ASSERT_TRUE(Read(R"({"maybe":null})", o));
  EXPECT_FALSE(o.Maybe);
}

TEST(JsonRead, GenericValues) {
  auto v = Parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":-0},"n":12345678901234567890})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->IsObject());
  // 12345678901234567890 is beyond int64_t, so the generic value holds it as a double and writes
  // that double's shortest digits, ending in 000. The keys come out sorted, and -0 keeps its sign.
  EXPECT_EQ(Write(*v), R"({"a":{"c":-0},"b":[1,2.5,"x",null,true],"n":12345678901234567000})");
  EXPECT_EQ(v->Get("b")->Items()[1].AsNumber(), 2.5);
  EXPECT_EQ(v->Get("b")->Items()[0].AsInt(), 1);
  // 2.5 is not a whole number, so AsInt gives no value instead of cutting it to 2.
  EXPECT_FALSE(v->Get("b")->Items()[1].AsInt());
  // Lenient: the last duplicate wins.
  EXPECT_EQ(Write(Parse(R"({"a":1,"a":2})").value()), R"({"a":2})");
  EXPECT_FALSE(Parse(R"({"a":1,"a":2})", Mode::kStrict));
  // Generic numbers compare by value, so 1 and 1.0 are equal however they were spelled.
  EXPECT_EQ(Parse("[1]").value(), Parse(" [ 1.0 ] ").value());
}

// A record whose codec is compiled out of line writes and reads exactly as
// the same record read and written inline: omitted empty members, unknown
// and differently cased keys, null, errors and their texts.
TEST(JsonCodec, OutOfLineAsInline) {
  // Some of these texts succeed in one mode and fail in another: the "bogus" member and the
  // "kind"/"Kind" pair pass in lenient mode and are refused in strict mode. The last three fail in
  // each mode, for a wrong type, a stray comma and a fraction.
  const char* texts[] = {
      R"({"items":[{"kind":"a","text":"","tags":[],"reply":null,"n":0}],"one":{"kind":"b","text":"t","tags":["x"],"n":2}})",
      R"({"items":[{"kind":"a","bogus":{"x":[1]}}],"one":{"KIND":"c","Reply":{"kind":"r","text":"<&>"}}})",
      R"({"one":{"kind":"a","Kind":"b"}})",
      R"({"one":null,"items":null,"byKey":{"k":null}})",
      R"({"byKey":{"z":{"kind":"z"},"a":{"tags":["\u003c",""],"n":-1}},"items":[]})",
      R"({"one":{"n":"x"}})",
      R"({"one":{"kind":"a",}})",
      R"({"one":{"n":1.5}})",
  };
  for (const char* text : texts) {
    for (Mode mode : {Mode::kLenient, Mode::kStrict, Mode::kFirstValue}) {
      // Members the text leaves out keep what was there.
      Holder<InlineItem> in;
      Holder<FiledItem> out;
      // Filled before reading so that a codec which started from a fresh record would be noticed:
      // in the second text "one" has no "text" member, and "kept" must still be written.
      in.One.emplace().Text = "kept";
      out.One.emplace().Text = "kept";
      // Read, not Decode, because the values set above must be there when reading starts.
      Status a = Read(text, in, mode);
      Status b = Read(text, out, mode);
      ASSERT_EQ(a.has_value(), b.has_value()) << text;
      if (!a) {
        EXPECT_EQ(a.error().Text(), b.error().Text()) << text;
        // After an error the two targets may be partly filled, so just the error texts are
        // compared.
        continue;
      }
      // The holders have different types and no common comparison, so their written text stands in
      // for it.
      EXPECT_EQ(Write(in), Write(out)) << text;
    }
  }
  FiledItem item;
  item.Kind = "k";
  // "reply" has no omit flag and shows as null, while the empty text, the null tags and the zero n
  // are left out.
  EXPECT_EQ(Write(item), R"({"kind":"k","reply":null})");
  auto back = Decode<FiledItem>(R"({"kind":"x","tags":["t"],"other":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(Write(*back), R"({"kind":"x","tags":["t"],"reply":null})");
  // The mode has to reach the out-of-line reader: the same unknown member was ignored in lenient
  // mode just above.
  EXPECT_FALSE(Decode<FiledItem>(R"({"kind":"x","other":1})", Mode::kStrict));
}

}  // namespace
}  // namespace zek::json
