#include "redact/redact.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zek::redact {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
  int total;
  std::string summary;
};

TEST(Text, Rules) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq1w2e3r4\n-----END RSA PRIVATE KEY-----";
  const std::vector<Case> cases = {
      {"empty", "", "", 0, ""},
      {"nothing to mask", "func main() { return 42 }", "func main() { return 42 }", 0, ""},
      {"card passing Luhn", "card 4111111111111111 ok", "card 〔卡号1〕 ok", 1, "脱敏 1 处：卡号 1"},
      {"card failing Luhn", "order 4111111111111112", "order 4111111111111112", 0, ""},
      {"card in groups of four", "4111 1111 1111 1111 / 5500-0000-0000-0004", "〔卡号1〕 / 〔卡号2〕", 2,
       "脱敏 2 处：卡号 2"},
      {"private and special addresses",
       "10.1.2.3 127.0.0.1 192.168.1.1 172.16.0.1 172.31.255.255 169.254.1.1 0.10.20.30 255.255.255.0",
       "10.1.2.3 127.0.0.1 192.168.1.1 172.16.0.1 172.31.255.255 169.254.1.1 0.10.20.30 255.255.255.0", 0, ""},
      {"all numbers below ten or one above 255", "v1.2.3.4 8.8.8.8 300.1.1.1", "v1.2.3.4 8.8.8.8 300.1.1.1", 0, ""},
      {"public addresses", "203.0.113.5 172.32.0.1 203.0.113.5", "〔IP1〕 〔IP2〕 〔IP1〕", 3, "脱敏 3 处：IP 3"},
      {"password of 8 characters", "password: hunter22", "password: 〔密钥1〕", 1, "脱敏 1 处：密钥 1"},
      {"password of 7 characters", "password: hunter2", "password: hunter2", 0, ""},
      {"eight characters, not bytes", "pwd=密码密码密码密码 pwd=密码密码密码密", "pwd=〔密钥1〕 pwd=密码密码密码密", 1,
       "脱敏 1 处：密钥 1"},
      {"keyword, separator and quote stay", "API_KEY = 'abcdefgh', Token:\"q1w2e3r4t5\"; SECRET=x",
       "API_KEY = '〔密钥1〕', Token:\"〔密钥2〕\"; SECRET=x", 2, "脱敏 2 处：密钥 2"},
      {"JSON member name: its closing quote before the colon", R"({"password": "Tr0ub4dor&3x", "token":"short"})",
       R"({"password": "〔密钥1〕", "token":"short"})", 1, "脱敏 1 处：密钥 1"},
      {"keyword inside an identifier joined with _ or -",
       "DB_PASSWORD=hunter2hunter2\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\nx-api-key: abcdefghij\n"
       "password_file=/etc/app.pw tokenizer: abcdefghijkl",
       "DB_PASSWORD=〔密钥1〕\naws_secret_access_key = 〔密钥2〕\nx-api-key: 〔密钥3〕\n"
       "password_file=〔密钥4〕 tokenizer: abcdefghijkl",
       4, "脱敏 4 处：密钥 4"},
      {"Chinese keywords and the full-width colon",
       "数据库密码：Tr0ub4dor&3x 口令=abcdefgh12 token：q1w2e3r4t5 密码：短",
       "数据库密码：〔密钥1〕 口令=〔密钥2〕 token：〔密钥3〕 密码：短", 3, "脱敏 3 处：密钥 3"},
      {"URL credentials", "git clone https://bob:s3cret@example.com/r.git", "git clone 〔地址凭据1〕@example.com/r.git",
       1, "脱敏 1 处：地址凭据 1"},
      {"PEM block", "key:\n" + pem + "\nend", "key:\n〔密钥1〕\nend", 1, "脱敏 1 处：密钥 1"},
      {"same address three times", "a@b.co, a@b.co and a@b.co", "〔邮箱1〕, 〔邮箱1〕 and 〔邮箱1〕", 3,
       "脱敏 3 处：邮箱 3"},
      {"two addresses and a key block", "x@corp.example " + pem + " y@corp.example", "〔邮箱1〕 〔密钥1〕 〔邮箱2〕", 3,
       "脱敏 3 处：邮箱 2、密钥 1"},
      {"preview sample", "mail a@b.co and a@b.co, password: hunter2hunter",
       "mail 〔邮箱1〕 and 〔邮箱1〕, password: 〔密钥1〕", 3, "脱敏 3 处：邮箱 2、密钥 1"},
      {"Windows user folders in any case", R"(C:\Users\Bob\proj\a.go d:\USERS\alice "e:\users\x y")",
       R"(〔本机路径1〕\proj\a.go 〔本机路径2〕 "〔本机路径3〕 y")", 3, "脱敏 3 处：本机路径 3"},
      {"home folders", "/home/bob/src:12 /Users/amy/x /HOME/z", "〔本机路径1〕/src:12 〔本机路径2〕/x /HOME/z", 2,
       "脱敏 2 处：本机路径 2"},
      {"digits right after Chinese text", "手机13812345678，身份证11010119900307123X，地址203.0.113.9",
       "手机〔手机号1〕，身份证〔身份证1〕，地址〔IP1〕", 3, "脱敏 3 处：IP 1、手机号 1、身份证 1"},
      {"Japanese mobile numbers", "090-1234-5678 or 08012345678", "〔手机号1〕 or 〔手机号2〕", 2,
       "脱敏 2 处：手机号 2"},
      {"vendor tokens",
       "sk-ant-api03-abcdefghijklmnop sk-proj-abcdefghijklmnopqrst xai-abcdefghijklmnop "
       "AIzaSyA1234567890abcdefghijklmnopqrs ghp_abcdefghij0123456789 AKIAABCDEFGHIJ012345 "
       "glpat-abcdefghij012345",
       "〔密钥1〕 〔密钥2〕 〔密钥3〕 〔密钥4〕 〔密钥5〕 〔密钥6〕 〔密钥7〕", 7, "脱敏 7 处：密钥 7"},
      {"JSON web token", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl", "Bearer 〔密钥1〕", 1,
       "脱敏 1 处：密钥 1"},
      {"short token prefixes stay", "sk-short ghp_abc AKIA123", "sk-short ghp_abc AKIA123", 0, ""},
      {"invalid UTF-8 around a value", "\xff a@b.co\xfe", "\xff 〔邮箱1〕\xfe", 1, "脱敏 1 处：邮箱 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Masked m = Text(c.in);
    EXPECT_EQ(m.Text, c.want);
    EXPECT_EQ(m.Report.Total, c.total);
    EXPECT_EQ(m.Report.Summary(), c.summary);
    // The call's table puts every value back.
    EXPECT_EQ(Unmask(m.Text, std::array{m.Values}), c.in);
  }
}

TEST(Report, KindsAndAdd) {
  Report r = Text("a@b.co 11010119900307123X").Report;
  r.Add(Text("password: hunter2hunter a@b.co").Report);
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"密钥", "身份证", "邮箱"}));
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(r.Summary(), "脱敏 4 处：邮箱 2、密钥 1、身份证 1");
  EXPECT_TRUE(Report{}.Kinds().empty());
}

TEST(Unmask, SystemTextAndPromptNumberApart) {
  Masked system = Text("reply to a@b.co only");
  Masked prompt = Text("mail a@b.co and c@d.co");
  EXPECT_EQ(system.Text, "reply to 〔邮箱1〕 only");
  EXPECT_EQ(prompt.Text, "mail 〔邮箱1〕 and 〔邮箱2〕");
  std::array tables{system.Values, prompt.Values};
  EXPECT_EQ(Unmask("sent to 〔邮箱1〕, 〔邮箱2〕 and 〔邮箱9〕〔〔邮箱1〕", tables),
            "sent to a@b.co, c@d.co and 〔邮箱9〕〔a@b.co");

  // The two tables give 〔邮箱1〕 different values: it stays.
  Masked other = Text("x@y.co");
  std::array clash{other.Values, prompt.Values};
  EXPECT_EQ(Unmask("〔邮箱1〕 and 〔邮箱2〕 and 〔邮箱1", clash), "〔邮箱1〕 and c@d.co and 〔邮箱1");
}

// One run over several texts numbers across them and gives a value found
// again the placeholder it got first.
TEST(Masker, SeveralTextsOneRun) {
  Masker run;
  EXPECT_EQ(run.Mask("a@b.co"), "〔邮箱1〕");
  EXPECT_EQ(run.Mask(""), "");
  EXPECT_EQ(run.Mask("c@d.co, a@b.co\npassword: hunter2hunter2"), "〔邮箱2〕, 〔邮箱1〕\npassword: 〔密钥1〕");
  EXPECT_EQ(run.Report().Total, 4);
  EXPECT_EQ(run.Report().Summary(), "脱敏 4 处：邮箱 3、密钥 1");
  std::array tables{run.Values()};
  EXPECT_EQ(Unmask("〔邮箱2〕 〔密钥1〕", tables), "c@d.co hunter2hunter2");
}

}  // namespace
}  // namespace zek::redact
