/*
 * Pins down how errors behave when they are built, wrapped, copied, formatted and propagated. Two
 * sentinels with equal text serve as root causes, so a match through Is can only come from
 * identity. The helpers Half, Check and Quarter chain fallible calls through ZEK_TRY, and the
 * tests then look at the value or error that comes out at the end.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace zek {
namespace {

inline const Sentinel kMissing{"store: not found"};
inline const Sentinel kOther{"store: not found"};  // same text, different identity

struct ExitInfo {
  int code;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
  EXPECT_FALSE(Is(e, kMissing));
  EXPECT_EQ(e.As<ExitInfo>(), nullptr);
  EXPECT_FALSE(Wrap(e, "ctx"));  // wrapping nothing stays nothing
}

TEST(Error, SentinelIdentityThroughManyWraps) {
  Error e = kMissing;
  // Each wrap puts its text in front, so the last level added, 49, is the first one read and the
  // sentinel's text stays at the end.
  for (int i = 0; i < 50; ++i) e = Wrap(e, "level " + std::to_string(i));
  e = Errorf("task {}: {}", "t1", e);
  e = Errorf("outer: {}", e);
  EXPECT_TRUE(Is(e, kMissing));
  EXPECT_FALSE(Is(e, kOther)) << "identity, not text";
  EXPECT_TRUE(e.Text().starts_with("outer: task t1: level 49: level 48"));
  EXPECT_TRUE(e.Text().ends_with("level 0: store: not found"));
}

TEST(Error, TextualErrorIsNotTheSentinel) {
  Error e("store: not found");
  EXPECT_FALSE(Is(e, kMissing));
  EXPECT_FALSE(Is(Wrap(e, "x"), kMissing));
}

// With two errors among the arguments both appear in the text, but only the first becomes the
// cause, so Is finds kMissing and not kOther.
TEST(Error, ErrorfTakesFirstErrorAsCause) {
  Error a = kMissing;
  Error b = kOther;
  Error e = Errorf("{} then {}", a, b);
  EXPECT_EQ(e.Text(), "store: not found then store: not found");
  EXPECT_TRUE(Is(e, kMissing));
  EXPECT_FALSE(Is(e, kOther));
  // A sentinel passed directly is a cause as well.
  Error s = Errorf("load {}: {}", 7, kOther);
  EXPECT_TRUE(Is(s, kOther));
  EXPECT_EQ(s.Text(), "load 7: store: not found");
  // Without an error argument the result is a plain error.
  Error p = Errorf("plain {}", 1);
  EXPECT_EQ(p.Text(), "plain 1");
  EXPECT_FALSE(p.Cause());
}

TEST(Error, TypedPayloadFoundThroughWraps) {
  // The cause given to Typed is reachable through Is but adds nothing to the text, which is why
  // the expected string below ends at "exit status 3".
  Error base = Error::Typed(ExitInfo{3}, "exit status 3", kMissing);
  Error e = Wrap(Wrap(base, "run"), "engine");
  const ExitInfo* info = As<ExitInfo>(e);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 3);
  EXPECT_TRUE(Is(e, kMissing)) << "the typed error's own cause stays visible";
  EXPECT_EQ(e.As<std::string>(), nullptr);
  EXPECT_EQ(e.Text(), "engine: run: exit status 3");
  // The innermost payload of a type wins only when no outer one exists.
  Error outer = Error::Typed(ExitInfo{9}, "again", e);
  EXPECT_EQ(As<ExitInfo>(outer)->code, 9);
}

TEST(Error, CopiesShareTheValue) {
  Error a = Wrap(Error(kMissing), "x");
  Error b = a;
  // Comparing addresses proves that the copies share storage; comparing text would also pass for a
  // deep copy.
  EXPECT_EQ(&a.Text(), &b.Text());
  EXPECT_TRUE(Is(b, kMissing));
}

TEST(Error, VeryLongChainIsReleasedWithoutRecursion) {
  Error e = kMissing;
  // WithCause keeps "w" as the whole text, so the chain grows to a million links while the text
  // stays one character long.
  for (int i = 0; i < 1'000'000; ++i) e = Error::WithCause("w", e);
  EXPECT_EQ(e.Text(), "w");
  e = Error();  // must not overflow the stack
  EXPECT_FALSE(e);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd {}: {}", v, kOther));
  return v / 2;
}

Status Check(int v) {
  if (v < 0) return Fail(kMissing);
  return Ok();
}

// Quarter(8) goes 8, 4, 2. Quarter(6) gets 3 from the first Half and fails in the second, hence
// "odd 3". Check runs first, so -1 reports kMissing although it is odd too.
Result<int> Quarter(int v) {
  ZEK_TRY(Check(v));
  int h = ZEK_TRY(Half(v));
  return ZEK_TRY(Half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd 3: store: not found");
  EXPECT_TRUE(Is(r.error(), kOther));
  EXPECT_TRUE(Is(Quarter(-4).error(), kMissing));
  EXPECT_FALSE(ErrOf(Quarter(8)));
  EXPECT_TRUE(Is(ErrOf(Quarter(-1)), kMissing));
}

Result<std::string> Echo(Result<std::string>& in) {
  std::string v = ZEK_TRY(in);  // an lvalue: copied, not moved from
  return v + "!";
}

TEST(Error, TryLeavesLvaluesIntact) {
  // The heap-sized string matters: moving from it would normally leave the source empty, and the
  // check on `in` would notice.
  Result<std::string> in = std::string("value that is long enough to be on the heap");
  EXPECT_EQ(Echo(in).value(), "value that is long enough to be on the heap!");
  EXPECT_EQ(in.value(), "value that is long enough to be on the heap");
  Result<std::string> bad = Fail(kMissing);
  EXPECT_TRUE(Is(Echo(bad).error(), kMissing));
  EXPECT_TRUE(Is(bad.error(), kMissing));
}

TEST(Error, FormatsWithFmt) {
  Error e = Wrap(kMissing, "get");
  EXPECT_EQ(fmt::format("[{}]", e), "[get: store: not found]");
  EXPECT_EQ(fmt::format("{}", kMissing), "store: not found");
}

}  // namespace
}  // namespace zek
