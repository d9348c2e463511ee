#include "workflow/sources.h"

#include <gtest/gtest.h>

#include "workflow/testutil.h"

namespace zek::workflow {
namespace {

using testing::Src;

std::string Lines(int n, const std::string& each = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += each + " " + std::to_string(i) + "\n";
  out.pop_back();  // no final line feed: exactly n lines
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Ranges(const json::List<Excerpt>& ex) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& e : ex) out.emplace_back(e.From, e.To);
  return out;
}

TEST(SourceLines, Splitting) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a\n", {"a", ""}}, {"a\r\nb\r\n", {"a", "b", ""}}, {"a\rb\n\r\n", {"a\rb", "", ""}},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(SourceLines(c.in, storage), c.want);
  }
}

TEST(Retrieve, WindowsOfTwentyLinesEverySixteen) {
  auto ex = Retrieve({Src("a.txt", Lines(100))}, "");
  std::vector<std::pair<int64_t, int64_t>> want = {{1, 20},  {17, 36},  {33, 52}, {49, 68},
                                                   {65, 84}, {81, 100}, {97, 100}};
  EXPECT_EQ(Ranges(ex), want);
  EXPECT_EQ(ex[0].Text, Lines(20));
  EXPECT_EQ(ex[0].Path, "a.txt");
  EXPECT_EQ(ex[0].SHA256, writegate::ContentHash(Lines(100)));

  // An empty content is one empty line; an absent source gives nothing;
  // CR LF pairs are read as line feeds.
  ex = Retrieve({writegate::Snapshot{"new.txt", "absent", ""}, Src("empty.txt", ""), Src("w.txt", "a\r\nb")}, "x");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].Path, "empty.txt");
  EXPECT_EQ(ex[0].Text, "");
  EXPECT_EQ(ex[0].From, 1);
  EXPECT_EQ(ex[0].To, 1);
  EXPECT_EQ(ex[1].Text, "a\nb");

  ex = Retrieve({}, "anything");
  EXPECT_FALSE(ex.IsNull());
  EXPECT_EQ(json::Write(ex), "[]");
}

TEST(Retrieve, RanksByTermCounts) {
  // Window 1 (lines 1-20) mentions alpha once; window 2 (17-36) holds beta
  // twice; the third window (33-40) has nothing.
  std::string content;
  for (int i = 1; i <= 40; ++i) {
    if (i == 5) {
      content += "ALPHA here";
    } else if (i == 25) {
      content += "beta, Beta!";
    } else {
      content += "filler";
    }
    content += "\n";
  }
  content.pop_back();
  auto ex = Retrieve({Src("a.txt", content)}, "beta alpha");
  EXPECT_EQ(Ranges(ex), (std::vector<std::pair<int64_t, int64_t>>{{17, 36}, {1, 20}, {33, 40}}));

  // A repeated query word counts as often (the single alpha of window 1 now
  // ties with the two betas of window 2 and keeps its place); the path is
  // searched too (the notes score 2 and pass window 3).
  ex = Retrieve({Src("a.txt", content), Src("alpha/notes.txt", "nothing")}, "alpha alpha, beta");
  EXPECT_EQ(Ranges(ex), (std::vector<std::pair<int64_t, int64_t>>{{1, 20}, {17, 36}, {1, 1}, {33, 40}}));
  EXPECT_EQ(ex[2].Path, "alpha/notes.txt");

  // Occurrences do not overlap; letters and numbers of any script form words.
  ex = Retrieve({Src("x.txt", "aaaa"), Src("y.txt", "aaa aaa aaa")}, "AA");
  EXPECT_EQ(ex[0].Path, "y.txt");  // 3 against 2
  ex = Retrieve({Src("x.txt", "nichts"), Src("y.txt", "Grüße aus 東京 v2")}, "grüße+東京/V2");
  EXPECT_EQ(ex[0].Path, "y.txt");
}

TEST(Retrieve, Limits) {
  // At most 12 excerpts.
  auto ex = Retrieve({Src("a.txt", Lines(400))}, "line");
  EXPECT_EQ(ex.size(), 12u);

  // A window over 8,000 bytes is skipped: lines 1-20 are 500 bytes long.
  std::string wide = Lines(20, std::string(500, 'w')) + "\n" + Lines(16);
  ex = Retrieve({Src("w.txt", wide)}, "");
  EXPECT_EQ(Ranges(ex), (std::vector<std::pair<int64_t, int64_t>>{{17, 36}, {33, 36}}));

  // Three windows of about 7,800 bytes fit in 24,000; the fourth does not,
  // and the four-byte source after it is not taken either.
  std::string big = Lines(68, std::string(385, 'b'));
  ex = Retrieve({Src("big.txt", big), Src("small.txt", "tiny")}, "");
  ASSERT_EQ(ex.size(), 3u);
  size_t total = 0;
  for (const auto& e : ex) total += e.Text.size();
  EXPECT_LE(total, kMaxExcerptBytes);
  EXPECT_GT(total + ex[0].Text.size(), kMaxExcerptBytes);
}

}  // namespace
}  // namespace zek::workflow
