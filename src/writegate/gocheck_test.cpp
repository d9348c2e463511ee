#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "writegate/testutil.h"
#include "writegate/writegate.h"

namespace zek::writegate {
namespace {

namespace fs = std::filesystem;

const char* kGoRoot = "/usr/share/go-1.19/src";
const char* kGofmt = "/usr/lib/go-1.19/bin/gofmt";

// gofmt -e on a file: true when it accepts it.
bool GofmtAccepts(const std::string& path) {
  std::string cmd = std::string(kGofmt) + " -e '" + path + "' >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Snippets Go's parser refuses (or accepts) although the grammar alone
// would read them the other way; each is checked against gofmt as well.
struct Snippet {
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
  };
}

TEST(CheckGo, SnippetsAgainstGofmt) {
  testing::TempDir dir;
  for (const auto& s : Snippets()) {
    SCOPED_TRACE(s.name);
    std::string path = dir / "snippet.go";
    testing::WriteFile(path, s.src);
    Status st = CheckGo("x.go", s.src);
    EXPECT_EQ(static_cast<bool>(st), s.line == 0) << (st ? "" : st.error().Text());
    EXPECT_EQ(GofmtAccepts(path), s.line == 0);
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

// Every file of Go's own source tree (outside testdata) is accepted.
TEST(CheckGo, AcceptsGoSourceTree) {
  if (!fs::exists(kGoRoot)) GTEST_SKIP() << kGoRoot << " is not installed";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kGoRoot)) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || p.extension() != ".go") continue;
    if (p.string().find("/testdata/") != std::string::npos) continue;
    ++files;
    Status st = CheckGo(p.string(), testing::ReadFile(p.string()));
    EXPECT_TRUE(st) << st.error().Text();
  }
  EXPECT_GT(files, 4000);
}

// The same tree with one token deleted from each file: wherever gofmt
// refuses the damaged file, so does the check.
TEST(CheckGo, RefusesWhereGofmtRefuses) {
  if (!fs::exists(kGofmt)) GTEST_SKIP() << kGofmt << " is not installed";
  testing::TempDir dir;
  int files = 0, refused = 0;
  for (const auto& e : fs::recursive_directory_iterator(std::string(kGoRoot) + "/go")) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || p.extension() != ".go" || p.string().find("/testdata/") != std::string::npos) continue;
    std::string src = testing::ReadFile(p.string());
    // Drop the first closing brace or parenthesis after the middle.
    size_t at = src.find_first_of(")}", src.size() / 2);
    if (at == std::string::npos) continue;
    std::string broken = src.substr(0, at) + src.substr(at + 1);
    std::string path = dir / "broken.go";
    testing::WriteFile(path, broken);
    if (GofmtAccepts(path)) continue;
    ++refused;
    EXPECT_FALSE(CheckGo(p.string(), broken)) << p.string();
    if (++files >= 150) break;
  }
  EXPECT_GT(refused, 50);
}

}  // namespace
}  // namespace zek::writegate
