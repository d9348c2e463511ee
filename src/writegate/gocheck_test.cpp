/*
 * Tests CheckGo, which accepts or refuses Go source text, mainly by comparing its verdicts with
 * those of gofmt. The comparing tests write numbered .go files into a temporary folder, run gofmt
 * once over the folder through GofmtRefused, then match the refused file names with CheckGo's
 * result for the same text. The inputs are hand-written snippets, random mutants of one file, and
 * Go's own sources, whole or with one closer removed. Other tests fix the wording and position of
 * errors, the nesting limit, and how the amount of work grows with the size of the input. One test
 * calls the tree-sitter parser directly, without CheckGo in front of it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "writegate/goscan.h"
#include "writegate/internal.h"
#include "writegate/testutil.h"
#include "writegate/writegate.h"

// The grammar's entry point has C linkage, so it must be declared this way for the linker to find
// it.
extern "C" const TSLanguage* tree_sitter_go(void);

namespace zek::writegate {
namespace {

namespace fs = std::filesystem;

// The expected verdicts below are compared with this one release's gofmt. Pointing these paths at
// another release may change which files are refused, and with that the snippet table and the
// count thresholds.
const char* kGoRoot = "/usr/share/go-1.19/src";
const char* kGofmt = "/usr/lib/go-1.19/bin/gofmt";

// The files of a folder that gofmt -e refuses (one run for all of them).
std::set<std::string> GofmtRefused(const std::string& dir) {
  // The error file lies beside the folder, not in it, so gofmt does not write into the tree it is
  // walking.
  std::string errs = dir + ".errors";
  // With -l gofmt prints the names of files whose formatting differs, which says nothing about
  // syntax, so standard output is dropped. Syntax errors go to standard error. The exit status is
  // ignored because it is non-zero as soon as one file is refused, which is the normal case here.
  std::string cmd = std::string(kGofmt) + " -e -l '" + dir + "' >/dev/null 2>'" + errs + "'";
  (void)std::system(cmd.c_str());
  std::set<std::string> out;
  std::istringstream lines(testing::ReadFile(errs));
  // With -e one file can yield many error lines; the set reduces them to one name. Lines without
  // ".go:" are passed over.
  for (std::string line; std::getline(lines, line);) {
    size_t end = line.find(".go:");
    // The match starts at the dot, so end + 3 keeps ".go" and drops the colon:
    // "/tmp/d/s003.go:3:1: ..." becomes "/tmp/d/s003.go", and then "s003.go".
    if (end != std::string::npos) out.insert(fs::path(line.substr(0, end + 3)).filename().string());
  }
  return out;
}

// Snippets Go's parser refuses (or accepts) although the grammar alone
// would read them the other way; each is checked against gofmt as well.
struct Snippet {
  // Shown in the trace of a failing case, so it should tell the rows apart.
  const char* name;
  std::string src;
  int line = 0;  // line of our first error, 0 when accepted
};

std::vector<Snippet> Snippets() {
  return {
      {"valid", "package p\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hi\") }\n", 0},
      {"generics", "package p\n\nfunc Map[T, U any](xs []T, f func(T) U) []U { return nil }\n", 0},
      {"one-line groups", "package p\n\nimport (\"a\"; \"b\")\nvar (x = 1; y = 2)\n", 0},
      {"literal in parens in if", "package p\n\nfunc f() {\n\tif x == (T{}) {\n\t}\n}\n", 0},
      {"slice literal in if", "package p\n\nfunc f() {\n\tif len([]int{1}) > 0 {\n\t}\n}\n", 0},
      {"switch with init only", "package p\n\nfunc f() {\n\tswitch x := 1; {\n\t}\n}\n", 0},
      {"label before brace", "package p\n\nfunc f() {\nL:\n}\n", 0},
      {"iota and true as names", "package p\n\nfunc f() {\n\tiota := 1\n\ttrue := iota\n\t_ = true\n}\n", 0},
      {"comment between", "package p\n\nfunc f() {\n\tx := 1 /* a\n\t*/ _ = x\n}\n", 0},
      {"missing package", "func main() {}\n", 1},
      {"empty file", "", 1},
      {"second package clause", "package p\npackage q\n", 2},
      {"import after declaration", "package p\nvar x = 1\nimport \"fmt\"\n", 3},
      {"statement at top", "package p\nx := 1\n", 2},
      {"invalid import path", "package p\nimport \"a b\"\n", 2},
      {"empty import path", "package p\nimport \"\"\n", 2},
      {"mixed parameters", "package p\nfunc f(a int, string) {}\n", 2},
      {"lone name after named", "package p\nfunc f(a, b int, c) {}\n", 2},
      {"func in a block", "package p\nfunc f() {\n\tfunc g() {}\n}\n", 3},
      {"brace on next line", "package p\nfunc f()\n{\n}\n", 3},
      {"else on next line", "package p\nfunc f(x bool) {\n\tif x {\n\t}\n\telse {\n\t}\n}\n", 5},
      {"if brace on next line", "package p\nfunc f(x bool) {\n\tif x\n\t{\n\t}\n}\n", 3},
      {"missing comma in call", "package p\nfunc f() {\n\tg(1,\n\t\t2\n\t)\n}\n", 4},
      {"missing comma in literal", "package p\nvar x = []int{\n\t1\n}\n", 3},
      {"method on next line", "package p\nvar x = a\n\t.b()\n", 3},
      {"method type parameters", "package p\nfunc (r R) m[T any]() {}\n", 2},
      {"go without call", "package p\nfunc f() {\n\tgo f\n}\n", 3},
      {"defer parenthesized", "package p\nfunc f() {\n\tdefer (f())\n}\n", 3},
      {"var without type", "package p\nvar x\n", 2},
      {"const without value", "package p\nconst c int\n", 2},
      {"define non-name", "package p\nfunc f() {\n\ta.b := 1\n}\n", 3},
      {"range three", "package p\nfunc f() {\n\tfor a, b, c := range x {\n\t}\n}\n", 3},
      {"literal of named type in if", "package p\nfunc f() {\n\tif x == T{} {\n\t}\n}\n", 3},
      {"if without condition", "package p\nfunc f() {\n\tif x := 1 {\n\t}\n}\n", 3},
      {"octal digit", "package p\nvar x = 08\n", 2},
      {"separator", "package p\nvar x = 1__0\n", 2},
      {"hex float", "package p\nvar x = 0x1.0\n", 2},
      {"exponent", "package p\nvar x = 1e\n", 2},
      {"unknown escape", "package p\nvar x = \"\\q\"\n", 2},
      {"rune too long", "package p\nvar x = 'ab'\n", 2},
      {"surrogate", "package p\nvar x = '\\uD800'\n", 2},
      {"unterminated string", "package p\nvar x = \"abc\n", 2},
      {"unterminated comment", "package p\n/* never closed\n", 2},
      {"illegal character", "package p\nvar x = 1 @ 2\n", 2},
      {"missing brace", "package p\nfunc f() {\n", 2},
      {"keyword as name", "package p\nvar break = 1\n", 2},
      // Forms found by mutating Go files.
      {"decrement as a sign", "package p\nvar x = -- 1\n", 2},
      {"&& as a prefix", "package p\nvar x = a > && b\n", 2},
      {"receive split in two", "package p\nfunc f() {\n\tselect {\n\tcase v, ok := 1 <-ch:\n\t}\n}\n", 4},
      {"keyword as import name", "package p\nimport interface \"strings\"\n", 2},
      {"keyword as selector", "package p\nvar x = f.chan\n", 2},
      {"keyword in a parameter's type", "package p\nfunc f(t token.func) {}\n", 2},
      {"struct without brace", "package p\nfunc f() (int, struct error) {}\n", 2},
      {"case after a statement", "package p\nfunc f() {\n\tswitch x {\n\tcase 1:\n\t\tg() case 2:\n\t}\n}\n", 5},
      {"range defines a selector", "package p\nfunc f() {\n\tfor a.b := range s {\n\t}\n}\n", 3},
      {"receive defines a selector", "package p\nfunc f() {\n\tselect {\n\tcase a.b := <-ch:\n\t}\n}\n", 4},
      {"type switch defines a non-name", "package p\nfunc f() {\n\tswitch &v := x.(type) {\n\t}\n}\n", 3},
      {"newline before the type guard", "package p\nfunc f() {\n\tswitch v := x\n\t.(type) {\n\t}\n}\n", 3},
      {"newline before a case's colon", "package p\nfunc f() {\n\tswitch x {\n\tcase 1\n\t:\n\t}\n}\n", 4},
      {"expression runs into the next spec", "package p\nconst (\n\tG = 1 +\n\tH float64 = .5\n)\n", 4},
      {"empty parameter", "package p\nfunc f(, ) {}\n", 2},
      {"~ outside a constraint", "package p\nfunc f(x ~int) {}\n", 2},
      {"... before the last argument", "package p\nfunc f() {\n\tg(a..., b)\n}\n", 3},
      {"~ in constraints", "package p\ntype N interface{ ~int | ~int64 }\nfunc F[S ~[]E, E any]() {}\n", 0},
      {"... on the last argument", "package p\nfunc f() {\n\tg(a, b...)\n\tg(a, b...,\n\t)\n}\n", 0},
      {"type keywords in parameters",
       "package p\nfunc f(m map[string]int, c chan int, fn func(), s struct{}, i interface{}) {}\n", 0},
  };
}

// Three things must agree for each snippet: CheckGo's verdict, gofmt's verdict and whether the
// row's line is 0. For refused snippets the path and line of the first error are checked too.
TEST(CheckGo, SnippetsAgainstGofmt) {
  testing::TempDir dir;
  const auto snippets = Snippets();
  // The index in the file name is the only link between a snippet and gofmt's answer, so the same
  // format must be used again when the set is searched.
  for (size_t i = 0; i < snippets.size(); ++i) testing::WriteFile(dir / fmt::format("s{:03}.go", i), snippets[i].src);
  const std::set<std::string> refused = GofmtRefused(dir.path());
  for (size_t i = 0; i < snippets.size(); ++i) {
    const Snippet& s = snippets[i];
    SCOPED_TRACE(s.name);
    Status st = CheckGo("x.go", s.src);
    // The message asks for the error only when there is one, because this expectation can also
    // fail on a status that holds none: a snippet accepted though its row has a line.
    EXPECT_EQ(static_cast<bool>(st), s.line == 0) << (st ? "" : st.error().Text());
    EXPECT_EQ(!refused.contains(fmt::format("s{:03}.go", i)), s.line == 0);
    // A wrong verdict was already reported above without ending the test, so the error is examined
    // only where a refusal was expected and did happen.
    if (!st && s.line != 0) {
      const auto* errs = st.error().As<GoSyntaxErrors>();
      ASSERT_NE(errs, nullptr);
      EXPECT_EQ(errs->Path, "x.go");
      EXPECT_EQ(errs->Errors[0].Line, s.line) << st.error().Text();
      EXPECT_TRUE(st.error().Text().starts_with("x.go:" + std::to_string(s.line) + ":")) << st.error().Text();
    }
  }
}

TEST(CheckGo, ReportsEveryError) {
  auto st = CheckGo("m.go", "package p\nvar a = 08\nvar b = \"\\q\"\nvar c = 1 @ 2\n");
  ASSERT_FALSE(st);
  const auto* errs = st.error().As<GoSyntaxErrors>();
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Errors.size(), 3u);
  EXPECT_EQ(errs->Line(0), "m.go:2:10: invalid digit '8' in octal literal");
  EXPECT_EQ(errs->Line(1), "m.go:3:11: unknown escape sequence");
  EXPECT_EQ(errs->Line(2), "m.go:4:11: illegal character U+0040 '@'");
  EXPECT_EQ(st.error().Text(), "m.go:2:10: invalid digit '8' in octal literal (and 2 more errors)");
}

// The full size is reserved first, so the long inputs below are built in one allocation. A count
// of 0, or an empty unit, gives an empty string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Deep nesting is refused as a syntax error, never handed on to crash or
// stall the parser.
TEST(CheckGo, DeepNesting) {
  struct Shape {
    const char* name;
    // The units have no closers, so the nesting is still open when the tail is reached.
    std::string head, unit, tail;
  };
  const Shape shapes[] = {
      {"parentheses", "package p\nvar x = ", "(", "\n"},
      {"brackets", "package p\nvar x = ", "[", "\n"},
      {"braces", "package p\nvar x = ", "{", "\n"},
      {"calls", "package p\nvar x = ", "f(", "\n"},
      {"stars", "package p\nvar x = ", "*", "\n"},
      {"minus signs", "package p\nvar x = ", "- ", "1\n"},
      {"negations", "package p\nvar x = ", "!", "y\n"},
      {"receives", "package p\nvar x = ", "<-", "c\n"},
      {"parentheses in a function", "package p\nfunc f() {\n\tx = ", "(", "\n}\n"},
  };
  for (const auto& shape : shapes) {
    // Both depths are well above the limit that the end of this test pins down.
    for (size_t levels : {65531u, 200000u}) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(levels));
      auto st = CheckGo("deep.go", shape.head + Repeat(shape.unit, levels) + shape.tail);
      ASSERT_FALSE(st);
      const auto* errs = st.error().As<GoSyntaxErrors>();
      ASSERT_NE(errs, nullptr);
      // Only the last error is compared, which leaves room for other syntax errors ahead of it.
      EXPECT_EQ(errs->Errors.back().Message, "exceeded max nesting depth");
    }
  }
  // Up to the limit the file is read as usual.
  const std::string ok = "package p\nvar x = " + Repeat("(", 9999) + "1" + Repeat(")", 9999) + "\n";
  EXPECT_TRUE(CheckGo("ok.go", ok));
  // The prefix "var x = " takes 8 columns, so the k-th parenthesis stands at column 8 + k. The
  // expected column 10009 is thus the 10001st parenthesis, the first one too deep, and the
  // complete text shows that it is the sole error.
  auto deeper = CheckGo("deep.go", "package p\nvar x = " + Repeat("(", 10001) + "1" + Repeat(")", 10001) + "\n");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().Text(), "deep.go:2:10009: exceeded max nesting depth");
}

// The check's work grows with the file and no faster, also for files that
// give a node tens of thousands of children, siblings or ancestors (each
// once made it look through all of them for every one).
TEST(CheckGo, WorkGrowsLinearly) {
  // The file: head, n units, n closers, tail.
  struct Shape {
    const char* name;
    // The closer is repeated as often as the unit, so it is left empty for shapes that repeat side
    // by side and do not nest.
    std::string head, unit, closer, tail;
  };
  const Shape shapes[] = {
      {"results after a stray parenthesis", "package p\nvar x ", "func() ", "", ")"},
      {"stray parentheses", "package p\n", ") ", "", ""},
      {"comments on one line", "package p\nvar x = 1 ", "/**/", "", "\n"},
      {"constants of a group", "package p\nconst (\n\ta = 1\n", "\tb\n", "", ")\n"},
      {"spread arguments", "package p\nfunc f() {\n", "\tg(x...)\n", "", "}\n"},
      {"cases", "package p\nfunc f() {\n\tswitch {\n", "\tcase true:\n", "", "\t}\n}\n"},
      {"defined names", "package p\nfunc f() {\n\t", "a, ", "", "a := 1\n}\n"},
      {"range names", "package p\nfunc f() {\n\tfor ", "a, ", "", "a = range x {\n\t}\n}\n"},
      {"literals in a sum", "package p\nvar x = ", "T{} + ", "", "T{}\n"},
      {"literals in a header", "package p\nfunc f() {\n\tif x == ", "T{} + ", "", "T{} {\n\t}\n}\n"},
      {"statements on one line", "package p\nfunc f() {\n\t", "a() ", "", "\n}\n"},
      {"nested parameter lists", "package p\nfunc f(", "a func(", ")", ") {}\n"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    uint64_t steps[2] = {0, 0};
    for (size_t k = 0; k < 2; ++k) {
      // The sizes are 2000 and 4000 units, so the second file is about twice as long as the first.
      const size_t n = 2000u << k;
      const std::string src = shape.head + Repeat(shape.unit, n) + Repeat(shape.closer, n) + shape.tail;
      (void)CheckGoCounted("big.go", src, steps[k]);  // most shapes hold errors
      // A few steps for each byte: the tree's nodes and Go's tokens.
      EXPECT_LT(steps[k], 8 * src.size());
    }
    // Doubling the input may multiply the steps by 2.1 at most: 10,000 steps allow fewer than
    // 21,000 for the second file, where quadratic work would need about 40,000. The multiplication
    // comes before the division because 21 / 10 alone would be 2 in integers.
    EXPECT_LT(steps[1], steps[0] * 21 / 10) << steps[0] << " steps, then " << steps[1];
  }
}

// The parser itself survives unclosed nesting far beyond the limit.
TEST(CheckGo, ParserSurvivesDeepUnclosedNesting) {
  for (const char* unit : {"(", "[", "{", "f(", "-"}) {
    SCOPED_TRACE(unit);
    std::string src = "package p\nfunc f() {\n\tx = " + Repeat(unit, 65531);
    TSParser* parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_go()));
    // The null argument means there is no earlier tree to reuse, so this is a full parse. The
    // length is passed in bytes.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
    ASSERT_NE(tree, nullptr);
    // Tree-sitter recovers from bad syntax and still returns a tree, so the unclosed nesting shows
    // as an error inside the tree and not as a null result.
    EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree)));
    // The caller owns both the tree and the parser and has to free each of them.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

// Mutants of a small file using most of Go's syntax: at random points (from
// a fixed seed) one token is deleted, inserted or replaced by another. The
// check refuses every mutant gofmt refuses. (Some mutants gofmt accepts are
// refused too: a label named nil, a type as a call's argument, "~" in an
// expression, an empty statement; none of them compiles but the last.)
TEST(CheckGo, MutantsAgainstGofmt) {
  if (!fs::exists(kGofmt)) GTEST_SKIP() << kGofmt << " is not installed";
  constexpr int kMutants = 600;
  const std::string seed = testing::ReadFile(std::string(ZEK_TESTDATA_DIR) + "/mutate/syntax.go");
  // The unchanged file must be accepted. Otherwise CheckGo could refuse the mutants for a fault
  // they all inherit, and the comparison would prove nothing.
  ASSERT_TRUE(CheckGo("syntax.go", seed));
  const auto tokens = goscan::Tokenize(seed).tokens;
  ASSERT_GT(tokens.size(), 500u);
  // Every keyword, operator and kind of literal, a name, and a line break.
  const std::vector<std::string> words = {
      "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
      "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
      "range", "return", "select", "struct", "switch",   "type",    "var",       "<<=",  ">>=",
      "&^=",   "...",    "&&",     "||",     "<-",       "++",      "--",        "==",   "!=",
      "<=",    ">=",     ":=",     "+=",     "-=",       "*=",      "/=",        "%=",   "&=",
      "|=",    "^=",     "<<",     ">>",     "&^",       "+",       "-",         "*",    "/",
      "%",     "&",      "|",      "^",      "<",        ">",       "=",         "!",    "~",
      "(",     ")",      "[",      "]",      "{",        "}",       ",",         ".",    ":",
      ";",     "x",      "1",      "1.5",    "2i",       "'a'",     "\"s\"",     "`r`",  "\n",
  };
  // The standard fixes the output of mt19937 for a given seed, but not that of its distributions,
  // so plain remainders are used to get the same mutants with any standard library. Each mutant
  // takes three draws: token, word, kind of change. Adding a word, editing the seed file or
  // reordering the draws changes the whole series.
  std::mt19937 rng(20260514);
  testing::TempDir dir;
  struct Mutant {
    std::string name, what, src;
    // Byte offset of the change in the seed. It is valid in src too, because the text before it is
    // copied unchanged.
    size_t at;
  };
  std::vector<Mutant> mutants;
  for (int i = 0; i < kMutants; ++i) {
    const goscan::Token& t = tokens[rng() % tokens.size()];
    const std::string& w = words[rng() % words.size()];
    // A view into seed, which outlives it; the token itself holds only offsets.
    std::string_view old(seed.data() + t.start, t.end - t.start);
    Mutant m;
    m.name = fmt::format("m{:04}.go", i);
    m.at = t.start;
    switch (rng() % 3) {
      case 0:
        m.what = fmt::format("delete {} at byte {}", Quote(old), t.start);
        // Nothing is put in the gap, so neighbours can join: deleting the dot of "x.y" leaves the
        // one name "xy".
        m.src = seed.substr(0, t.start) + seed.substr(t.end);
        break;
      case 1:
        m.what = fmt::format("insert {} before {} at byte {}", Quote(w), Quote(old), t.start);
        // The space keeps the new word apart from the token after it: "x" before "1" gives "x 1",
        // not the name "x1". Nothing separates it from the text before.
        m.src = seed.substr(0, t.start) + w + " " + seed.substr(t.start);
        break;
      default:
        m.what = fmt::format("replace {} by {} at byte {}", Quote(old), Quote(w), t.start);
        m.src = seed.substr(0, t.start) + w + seed.substr(t.end);
        break;
    }
    testing::WriteFile(dir / m.name, m.src);
    mutants.push_back(std::move(m));
  }
  const std::set<std::string> refused = GofmtRefused(dir.path());
  // Guards against an empty comparison: if gofmt did not run or reported almost nothing, the loop
  // below would pass without checking a mutant.
  ASSERT_GT(refused.size(), static_cast<size_t>(kMutants / 2));
  for (const auto& m : mutants) {
    // The comparison goes one way only. Mutants that gofmt accepts are skipped, whatever CheckGo
    // would say about them.
    if (!refused.contains(m.name)) continue;
    Status st = CheckGo(m.name, m.src);
    // Finds the changed line for the failure message. The search starts one byte before the
    // change, so a line break standing at the change itself is not taken for the start of the
    // line. At offset 0 the subtraction would wrap around and search from the end of the text. In
    // "ab\ncd\n" with at = 4 the break at 2 is found, from becomes 3 and the line is "cd".
    size_t from = m.src.rfind('\n', m.at == 0 ? 0 : m.at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    // If no line break follows, find returns npos and the length is huge; substr cuts it at the
    // end of the text.
    std::string line = m.src.substr(from, m.src.find('\n', m.at) - from);
    EXPECT_FALSE(st) << m.name << ": " << m.what << " (line " << Quote(line) << ")";
  }
}

// Every file of Go's own source tree (outside testdata) is accepted.
TEST(CheckGo, AcceptsGoSourceTree) {
  if (!fs::exists(kGoRoot)) GTEST_SKIP() << kGoRoot << " is not installed";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kGoRoot)) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || p.extension() != ".go") continue;
    // Folders named testdata hold files that are broken on purpose, as input for Go's own tests.
    if (p.string().find("/testdata/") != std::string::npos) continue;
    ++files;
    Status st = CheckGo(p.string(), testing::ReadFile(p.string()));
    // The message is evaluated only when the expectation fails, so the error is not asked for on
    // an accepted file.
    EXPECT_TRUE(st) << st.error().Text();
  }
  // A missing or partly installed tree would otherwise pass with few files read, or none.
  EXPECT_GT(files, 4000);
}

// The same tree with one token deleted from each file: wherever gofmt
// refuses the damaged file, so does the check.
TEST(CheckGo, RefusesWhereGofmtRefuses) {
  if (!fs::exists(kGofmt)) GTEST_SKIP() << kGofmt << " is not installed";
  testing::TempDir dir;
  // The generated name is all that gofmt reports, so the map leads back to the original path for
  // messages and to the exact text that was written. Directory order is unspecified, so a number
  // may stand for another file on another machine.
  std::map<std::string, std::pair<std::string, std::string>> broken;  // name: origin, text
  for (const auto& e : fs::recursive_directory_iterator(std::string(kGoRoot) + "/go")) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || p.extension() != ".go" || p.string().find("/testdata/") != std::string::npos) continue;
    std::string src = testing::ReadFile(p.string());
    // Drop the first closing brace or parenthesis after the middle.
    size_t at = src.find_first_of(")}", src.size() / 2);
    // The second half of the file holds no closer, so there is nothing to remove. No number is
    // used up, since names follow the size of the map.
    if (at == std::string::npos) continue;
    std::string name = fmt::format("b{:03}.go", broken.size());
    std::string text = src.substr(0, at) + src.substr(at + 1);
    testing::WriteFile(dir / name, text);
    // The text is moved only after it has been written to disk.
    broken[name] = {p.string(), std::move(text)};
    if (broken.size() >= 200) break;
  }
  const std::set<std::string> refused = GofmtRefused(dir.path());
  // Not each deletion breaks a file, since the character may stand in a comment or a string. This
  // minimum makes sure that enough were refused for the loop to mean something.
  EXPECT_GT(refused.size(), 50u);
  for (const auto& name : refused) {
    // A name that was not generated above would make at() throw and fail the test, not be silently
    // skipped.
    const auto& [origin, text] = broken.at(name);
    EXPECT_FALSE(CheckGo(origin, text)) << origin;
  }
}

}  // namespace
}  // namespace zek::writegate
