// Masking of secrets and personal data before a text leaves the machine.
//
// Text applies twelve fixed rules in order; each masked value becomes a
// placeholder "〔<kind><n>〕", numbered per kind and per call. The same value
// found again (by any rule) gets the same placeholder. The call's table of
// placeholders lets Unmask put the real values back into an answer.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zek::redact {

// The kinds of masked data, as they stand in placeholders and summaries.
inline constexpr std::string_view kKey = "密钥";
inline constexpr std::string_view kURLCredential = "地址凭据";
inline constexpr std::string_view kEmail = "邮箱";
inline constexpr std::string_view kIDCard = "身份证";
inline constexpr std::string_view kCardNumber = "卡号";
inline constexpr std::string_view kMobile = "手机号";
inline constexpr std::string_view kLocalPath = "本机路径";
inline constexpr std::string_view kIP = "IP";

// What one masking run found: occurrences per kind and in total.
struct Report {
  std::map<std::string, int> Counts;
  int Total = 0;

  // The kinds with a count, ascending by their UTF-8 bytes.
  std::vector<std::string> Kinds() const;
  // "脱敏 <total> 处：<kind> <n>、…", largest count first (ties by kind);
  // empty when nothing was masked.
  std::string Summary() const;
  // Adds another run's counts (a second text masked on its own).
  void Add(const Report& other);
};

// Placeholder → the real value it stands for, for one masking run.
using Table = std::map<std::string, std::string, std::less<>>;

struct Masked {
  std::string Text;
  redact::Report Report;
  Table Values;
};

// Masks a text. Never fails; an empty text comes back unchanged.
Masked Text(std::string_view text);

struct Numbering;

// One masking run over several texts, masked one after another: a value
// found in any of them gets one placeholder, numbered across all of them,
// and the run keeps one report and one table. Text is a run of one text.
class Masker {
 public:
  Masker();
  ~Masker();
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  // The text masked; never fails.
  std::string Mask(std::string_view text);
  const redact::Report& Report() const { return run_.Report; }
  const Table& Values() const { return run_.Values; }

 private:
  Masked run_;  // the report and table so far
  std::unique_ptr<Numbering> numbering_;
};

// Puts the real values back for every placeholder the tables know. A
// placeholder no table knows, or one that two tables give different values,
// stays as it is.
std::string Unmask(std::string_view text, std::span<const Table> tables);

// The rules in the order they are applied (for measuring the patterns alone).
struct Rule {
  std::string_view Kind;
  const re2::RE2* Pattern;
  int Group;  // capturing group holding the value; 0 = the whole match
};
std::span<const Rule> Rules();

}  // namespace zek::redact
