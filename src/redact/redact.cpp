#include "redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace zek::redact {
namespace {

// The pattern texts, in the order the rules apply. RE2 gives \d, \s and \b
// their ASCII meanings (every non-ASCII character is a non-word character, so
// digits right after Chinese text still start at a boundary) and matches
// leftmost-first.
struct RuleText {
  std::string_view kind;
  const char* pattern;
  int group;
};
constexpr std::array<RuleText, 12> kRuleTexts{{
    // A PEM private-key block, up to the nearest end marker.
    {kKey, R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)", 0},
    // Vendor API keys and tokens: Anthropic, OpenAI-style, xAI, Google,
    // GitHub, AWS access key id, GitLab personal access token.
    {kKey,
     R"(\b(sk-ant-[A-Za-z0-9_\-]{16,}|sk-[A-Za-z0-9_\-]{20,}|xai-[A-Za-z0-9_\-]{16,}|AIza[A-Za-z0-9_\-]{30,})"
     R"(|gh[pousr]_[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{16}|glpat-[A-Za-z0-9_\-]{16,}))",
     1},
    // A JSON Web Token: every JSON header starting with {" encodes to "eyJ".
    {kKey, R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", 0},
    // keyword: value, keyword=value (the value alone is masked). The keyword
    // may stand inside an identifier joined with "_" or "-" (DB_PASSWORD,
    // aws_secret_access_key) and be followed by the closing quote of a JSON
    // member name; the colon may be the full-width one, and the Chinese
    // keywords need no boundary (Chinese text has none).
    {kKey,
     R"((?i)(?:\b(?:[a-z0-9_\-]*[_\-])?(?:api[_\-]?key|secret|token|password|passwd|pwd)(?:[_\-][a-z0-9_\-]*)?\b)"
     R"(|密码|口令)["']?\s*(?::|=|：)\s*["']?([^\s"',;]{8,}))",
     1},
    {kURLCredential, R"(\b([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s/@:]+:[^\s/@]+)@)", 1},
    {kEmail, R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", 0},
    {kIDCard, R"(\b[1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)", 0},
    {kCardNumber, R"(\b(?:\d[ \-]?){12,18}\d\b)", 0},
    {kMobile, R"(\b(?:1[3-9]\d{9}|0[5789]0[\- ]?\d{4}[\- ]?\d{4})\b)", 0},
    {kLocalPath, R"((?i)\b[a-z]:\\users\\[^\\\s"']+)", 0},
    {kLocalPath, R"(/(?:home|Users)/[^/\s"':]+)", 0},
    {kIP, R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", 0},
}};

struct Compiled {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::vector<Rule> rules;
};

const Compiled& Compile() {
  static const Compiled* compiled = [] {
    auto* c = new Compiled;
    for (const auto& t : kRuleTexts) {
      c->patterns.push_back(std::make_unique<re2::RE2>(t.pattern, re2::RE2::Quiet));
      c->rules.push_back(Rule{t.kind, c->patterns.back().get(), t.group});
    }
    return c;
  }();
  return *compiled;
}

// Payment card numbers: 13 to 19 digits passing the Luhn sum.
bool Luhn(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 13 || digits.size() > 19) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Addresses worth masking: not private, loopback, link-local, "this
// network" or broadcast, and not a four-part version number.
bool PublicIP(std::string_view value) {
  std::array<int, 4> n{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= value.size() || value[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    int v = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9' && i - start < 3) v = v * 10 + (value[i++] - '0');
    if (i == start) return false;
    n[part] = v;
  }
  if (i != value.size()) return false;
  if (std::any_of(n.begin(), n.end(), [](int v) { return v > 255; })) return false;
  if (std::all_of(n.begin(), n.end(), [](int v) { return v < 10; })) return false;
  if (n[0] == 0 || n[0] == 10 || n[0] == 127 || n[0] == 255) return false;
  if (n[0] == 192 && n[1] == 168) return false;
  if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) return false;
  if (n[0] == 169 && n[1] == 254) return false;
  return true;
}

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace

// The placeholders given so far in a masking run and each kind's count of
// distinct values; one run may mask several texts.
struct Numbering {
  std::map<std::string, std::string, std::less<>> given;  // value → placeholder
  std::map<std::string_view, int> numbers;                // kind → distinct values
};

namespace {

// One text of a masking run: the rules applied in order, the placeholders,
// report and table those of the run.
class Run {
 public:
  // The run reads `text` until the first rule masks something.
  Run(std::string_view text, Masked& out, Numbering& numbering) : cur_(text), out_(out), numbering_(numbering) {}

  // Leaves the masked text in the output.
  void Finish() {
    if (!owned_) out_.Text = std::string(cur_);
  }

  // Replaces every value the rule finds in the current text, left to right.
  // The text is rebuilt only when something is masked, into the run's spare
  // buffer, so a long prompt needs two buffers however many rules apply.
  void Apply(const Rule& rule) {
    std::string_view cur = cur_;
    re2::StringPiece input(cur.data(), cur.size());
    re2::StringPiece match;
    std::string result;
    size_t pos = 0, copied = 0;
    bool changed = false;
    while (pos < cur.size() && rule.Pattern->Match(input, pos, cur.size(), re2::RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - cur.data());
      pos = std::max(start + match.size(), start + 1);
      auto value = Value(rule, View(match));
      if (!value) continue;
      if (!changed) {
        result = std::move(spare_);
        result.clear();
        result.reserve(cur.size() + cur.size() / 8 + 64);
        changed = true;
      }
      size_t at = static_cast<size_t>(value->data() - cur.data());
      result.append(cur.substr(copied, at - copied));
      result += Placeholder(rule.Kind, *value);
      copied = at + value->size();
      ++out_.Report.Counts[std::string(rule.Kind)];
      ++out_.Report.Total;
    }
    if (!changed) return;
    result.append(cur.substr(copied));
    if (owned_) spare_ = std::move(out_.Text);
    out_.Text = std::move(result);
    cur_ = out_.Text;
    owned_ = true;
  }

 private:
  // The part of a match to mask, or nothing when the rule's group is missing
  // or empty or the value fails the rule's filter. A group's value is found
  // by matching the match alone once more, at its last occurrence in it.
  static std::optional<std::string_view> Value(const Rule& rule, std::string_view match) {
    std::string_view value = match;
    if (rule.Group > 0) {
      std::vector<re2::StringPiece> groups(rule.Group + 1);
      re2::StringPiece alone(match.data(), match.size());
      if (!rule.Pattern->Match(alone, 0, alone.size(), re2::RE2::UNANCHORED, groups.data(), rule.Group + 1) ||
          groups[rule.Group].empty()) {
        return std::nullopt;
      }
      value = match.substr(match.rfind(View(groups[rule.Group])), groups[rule.Group].size());
    }
    if ((rule.Kind == kCardNumber && !Luhn(value)) || (rule.Kind == kIP && !PublicIP(value))) return std::nullopt;
    return value;
  }

  const std::string& Placeholder(std::string_view kind, std::string_view value) {
    auto it = numbering_.given.find(value);
    if (it != numbering_.given.end()) return it->second;
    int n = ++numbering_.numbers[kind];
    std::string ph = fmt::format("〔{}{}〕", kind, n);
    out_.Values.emplace(ph, std::string(value));
    return numbering_.given.emplace(std::string(value), std::move(ph)).first->second;
  }

  std::string_view cur_;
  bool owned_ = false;  // cur_ is out_.Text
  Masked& out_;
  Numbering& numbering_;
  std::string spare_;
};

constexpr std::string_view kOpen = "〔", kClose = "〕";

}  // namespace

std::span<const Rule> Rules() { return Compile().rules; }

Masked Text(std::string_view text) {
  Masked out;
  if (text.empty()) return out;
  Numbering numbering;
  Run run(text, out, numbering);
  for (const Rule& rule : Rules()) run.Apply(rule);
  run.Finish();
  return out;
}

Masker::Masker() : numbering_(std::make_unique<Numbering>()) {}
Masker::~Masker() = default;

std::string Masker::Mask(std::string_view text) {
  if (text.empty()) return std::string();
  run_.Text.clear();
  Run run(text, run_, *numbering_);
  for (const Rule& rule : Rules()) run.Apply(rule);
  run.Finish();
  return std::move(run_.Text);
}

std::string Unmask(std::string_view text, std::span<const Table> tables) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    std::string_view ph = text.substr(open, close + kClose.size() - open);
    const std::string* value = nullptr;
    bool clash = false;
    for (const Table& t : tables) {
      auto it = t.find(ph);
      if (it == t.end()) continue;
      if (value != nullptr && *value != it->second) clash = true;
      value = &it->second;
    }
    if (value != nullptr && !clash) {
      out += *value;
      pos = open + ph.size();
    } else {
      // Not a known placeholder: keep the bracket and look again after it
      // (another one may start inside).
      out += kOpen;
      pos = open + kOpen.size();
    }
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::vector<std::string> Report::Kinds() const {
  std::vector<std::string> kinds;
  for (const auto& [kind, n] : Counts) {
    if (n > 0) kinds.push_back(kind);
  }
  return kinds;
}

std::string Report::Summary() const {
  if (Total == 0) return "";
  std::vector<std::pair<std::string_view, int>> items;
  for (const auto& [kind, n] : Counts) {
    if (n > 0) items.emplace_back(kind, n);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string list;
  for (const auto& [kind, n] : items) {
    if (!list.empty()) list += "、";
    list += fmt::format("{} {}", kind, n);
  }
  return fmt::format("脱敏 {} 处：{}", Total, list);
}

void Report::Add(const Report& other) {
  for (const auto& [kind, n] : other.Counts) Counts[kind] += n;
  Total += other.Total;
}

}  // namespace zek::redact
