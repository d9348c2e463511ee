/*
 * Checks MailBytes from two sides: which drafts it refuses, and the exact bytes of one it accepts.
 * The table's calls run while the array is built, and the loop after it only compares error texts,
 * where an empty text means accepted. The second half compares a full message with a stored file,
 * so a change to header order, word splitting or line cutting shows up there.
 */
#include "workflow/mail.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace zek::workflow {
namespace {

TEST(MailBytes, DraftsAndTheirExactBytes) {
  const std::vector<std::string> to = {"a@example.com"};
  auto bytes = [&](std::string_view from, std::vector<std::string> rcpt, std::string_view subject,
                   std::string_view body,
                   std::string_view id) { return ErrOf(MailBytes(from, rcpt, subject, body, id)); };
  std::vector<std::string> ten(10, "a@example.com"), eleven(11, "a@example.com");
  // The first row sits on three bounds at once: ten recipients, a body of 131072 bytes and an id
  // of 200. The rows one over a bound keep the rest valid, so that bound alone makes them fail.
  struct Case {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"draft: valid", bytes("desk@example.com", ten, "s", std::string(kMaxMailBodyBytes, 'b'), std::string(200, 'i')),
       ""},
      {"draft: display name sender", bytes("Desk <desk@example.com>", to, "s", "b", "id"), "P2_MAIL_DRAFT"},
      {"draft: no recipient", bytes("desk@example.com", {}, "s", "b", "id"), "P2_MAIL_DRAFT"},
      {"draft: eleven recipients", bytes("desk@example.com", eleven, "s", "b", "id"), "P2_MAIL_DRAFT"},
      {"draft: recipient with display name", bytes("desk@example.com", {"A <a@example.com>"}, "s", "b", "id"),
       "P2_MAIL_DRAFT"},
      {"draft: line break in subject", bytes("desk@example.com", to, "s\r\nBcc: x@example.com", "b", "id"),
       "P2_MAIL_DRAFT"},
      {"draft: CR in subject", bytes("desk@example.com", to, "s\rx", "b", "id"), "P2_MAIL_DRAFT"},
      {"draft: id with <", bytes("desk@example.com", to, "s", "b", "a<b"), "P2_MAIL_DRAFT"},
      {"draft: id with line break", bytes("desk@example.com", to, "s", "b", "a\nb"), "P2_MAIL_DRAFT"},
      {"draft: id of 201 bytes", bytes("desk@example.com", to, "s", "b", std::string(201, 'i')), "P2_MAIL_DRAFT"},
      {"draft: body of 131073 bytes", bytes("desk@example.com", to, "s", std::string(kMaxMailBodyBytes + 1, 'b'), "id"),
       "P2_MAIL_DRAFT"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;

  // The exact bytes: an encoded subject split into words, long lines cut
  // with soft breaks, blanks before line breaks encoded, every kind of line
  // break as CR LF, dots left alone.
  std::string body = "Hello,\r\n" + std::string(200, 'x') +
                     "\ntrailing blank \nand tab\t\rcost = 5 \xe2\x82\xac\n.\n..\n" +
                     "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c" + std::string(30, '-') +
                     "\xe4\xb8\xad!" + "\nlast line ends in a blank ";
  // An encoded word has room for 75 - 10 - 2 = 63 characters of content. The first seven
  // characters here take three bytes each, so 7 * 9 = 63 fill a word exactly and the blank after
  // them opens the next.
  std::string subject =
      "\xe5\x9b\x9e\xe5\xa4\x8d\xef\xbc\x9a\xe5\x85\xb3\xe4\xba\x8e\xe9\xa1\xb9\xe7\x9b\xae "
      "ZEK \xe7\x9a\x84\xe6\x9c\x88\xe5\xba\xa6\xe4\xba\xa4\xe4\xbb\x98\xe4\xb8\x8e "
      "question_mark? \xe8\xb4\xb9\xe7\x94\xa8=\xe5\xbe\x85\xe5\xae\x9a";
  auto a = MailBytes("desk@example.com", {"ops@example.com", "lead@example.org"}, subject, body, "5f1c0a@zek.local");
  auto b = MailBytes("desk@example.com", {"ops@example.com", "lead@example.org"}, subject, body, "5f1c0a@zek.local");
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().Text();
  // The 200 x of the body come out as lines of 75, 75 and 50, the first two closed by a soft
  // break.
  EXPECT_EQ(*a, zek::testing::ReadFile(std::string(ZEK_TESTDATA_DIR) + "/draft.eml"));
  EXPECT_EQ(*a, *b);
  // A plain ASCII subject stays as it is.
  EXPECT_NE(MailBytes("d@example.com", to, "Re: status\tweek 3", "x", "i")->find("\r\nSubject: Re: status\tweek 3\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zek::workflow
