/*
 * Pins the plain-text view, the exact bytes behind the conversation fingerprint, and the binding
 * taken from an origin. The fingerprint tests hash a hand-written line and compare, so a change in
 * member order, escaping or omitted members shows up here.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace zek::context {
namespace {

// Portable is true here, so a test that needs the other value sets it afterwards.
Block B(std::string kind, std::string text) { return Block{std::move(kind), std::move(text), "", "", true}; }

TEST(Message, PlainText) {
  struct Case {
    std::vector<Block> blocks;
    std::string want;
  } cases[] = {
      {{B("text", "Hello"), B("image", "x"), B("code", "int x;")}, "Hello\nint x;"},
      {{B("text", ""), B("text", "A")}, "A"},
      {{B("text", "a"), B("text", ""), B("text", "b")}, "a\n\nb"},
      {{B("tool_result", "r")}, "r"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Message m;
    m.Blocks = c.blocks;
    EXPECT_EQ(m.PlainText(), c.want);
  }
}

TEST(Fingerprint, Bytes) {
  Message m;
  m.Role = "user";
  EXPECT_EQ(Fingerprint({m}), Sha256Hex("{\"r\":\"user\",\"b\":[]}\n"));
  // No messages means no update at all, which equals the hash of empty input.
  EXPECT_EQ(Fingerprint({}), Sha256Hex(""));

  Message a;
  a.Role = "assistant";
  a.Blocks = {Block{"code", "x < y & \"z\"\n", "go", "main.go", true}};
  EXPECT_EQ(Fingerprint({a}), Sha256Hex("{\"r\":\"assistant\",\"b\":[{\"kind\":\"code\",\"text\":\"x \\u003c y \\u0026 "
                                        "\\\"z\\\"\\n\",\"lang\":\"go\",\"name\":\"main.go\",\"portable\":true}]}\n"));
}

TEST(Fingerprint, OnlyRolesAndBlocksCount) {
  Message a;
  a.Role = "user";
  a.Blocks = {B("text", "hi")};
  Message b = a;
  b.ID = "x";
  b.Seq = 9;
  b.Origin = Origin{"openai", "m", "std", "acc", "sub"};
  b.Usage = Usage{true, 1, 2, 3, 4};
  b.CreatedAt = Time::Now();
  EXPECT_EQ(Fingerprint({a}), Fingerprint({b}));
  // Portable is written inside the block's JSON, so flipping it changes the hash, unlike the
  // message fields changed above.
  b.Blocks[0].Portable = false;
  EXPECT_NE(Fingerprint({a}), Fingerprint({b}));
}

TEST(Origin, BindingDropsChannel) {
  Origin o{"openai", "gpt56luna", "fast", "acc-1", "sub"};
  EXPECT_EQ(o.Binding(), (provider::Binding{"openai", "gpt56luna", "fast", "acc-1"}));
}

}  // namespace
}  // namespace zek::context
