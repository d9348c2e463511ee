/*
 * Runs a table of inputs through ParseMailbox. The accepted rows cover display names, nested
 * comments, quoting, a domain literal and folding; the refused ones cover misplaced dots, missing
 * parts, text after the address and unclosed brackets or comments.
 */
#include "base/mailbox.h"

#include <gtest/gtest.h>

namespace zek {
namespace {

TEST(ParseMailbox, BareAddress) {
  struct Case {
    // A std::string, so that the generated row of 100000 parentheses fits beside the literals.
    std::string in;
    std::string want;  // "" for a refusal
  } cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"ann.lee+tag@mail.example.com", "ann.lee+tag@mail.example.com"},
      {"Ann Lee <ann@example.com>", "ann@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", "ann@example.com"},
      {"Ann Q. Lee <ann@example.com>", "ann@example.com"},
      {" <ann@example.com> ", "ann@example.com"},
      {"ann@example.com (Ann (the first))", "ann@example.com"},
      {"(c) ann @ example.com", "ann@example.com"},
      {"\"ann lee\"@example.com", "ann lee@example.com"},
      {"\"a\\\"b\"@example.com", "a\"b@example.com"},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]"},
      {"Ann\r\n <ann@example.com>", "ann@example.com"},
      {"ann", ""},
      {"ann@", ""},
      {"@example.com", ""},
      {"a..b@example.com", ""},
      {".ann@example.com", ""},
      {"ann.@example.com", ""},
      {"ann@example.com.", ""},
      {"ann@exa mple.com", ""},
      {"a@b@c", ""},
      {"<ann@example.com", ""},
      {"ann@example.com>", ""},
      {"Ann <ann@example.com> x", ""},
      {"(unclosed ann@example.com", ""},
      {"ann@example.com\r\n", ""},
      {"ann@example.com\n", ""},
      {"ann@[1.2.3.4", ""},
      {"\xff@example.com", ""},
      {"", ""},
      {"ann@example.com, bob@example.com", ""},
      {std::string(100000, '('), ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMailbox(c.in);
    if (c.want.empty()) {
      // Prints at most 40 bytes, which keeps the message short for the longest row.
      EXPECT_FALSE(got) << c.in.substr(0, 40);
    } else {
      // ASSERT_TRUE leaves the test on failure, so *got is read only when there is a value.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace zek
