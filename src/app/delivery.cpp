/*
 * Builds the Markdown delivery document of a task and the file name to save it under.
 * DeliveryDocument appends its sections to one string in a fixed order: header, note, trail,
 * conversation, costs. The helpers above it turn messages and ledger entries into text. Nothing is
 * read or written here, and the time is passed in, so equal input gives equal output.
 */
#include "app/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"

namespace zek::app {

namespace {

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Any role other than assistant or tool is shown as the user.
std::string_view Speaker(std::string_view role) {
  if (role == context::kRoleAssistant) return "助手";
  if (role == "tool") return "工具";
  return "我";
}

// The text, code and tool-result blocks in order, joined by line feeds.
std::string MessageText(const context::Message& m) {
  std::string out;
  // A flag rather than a test for empty output, so an empty first block still gets its separator:
  // "" and "b" give "\nb".
  bool first = true;
  for (const auto& b : m.Blocks) {
    if (b.Kind != context::kBlockText && b.Kind != context::kBlockCode && b.Kind != context::kBlockToolResult) {
      continue;
    }
    if (!first) out.push_back('\n');
    first = false;
    out += b.Text;
  }
  return TrimTrailingNewlines(std::move(out));
}

std::string Money(double amount, std::string_view currency) { return fmt::format("{:.4f} {}", amount, currency); }

void CostTable(std::string& md, const std::vector<ledger::Entry>& lines) {
  md += "| 角色 | 模型 | 输入 tok | 输出 tok | 金额 | 口径 |\n";
  md += "|---|---|---:|---:|---:|---|\n";
  int64_t in = 0, out = 0;
  std::map<std::string, double> sums;
  for (const auto& e : lines) {
    in += e.TokensIn;
    out += e.TokensOut;
    bool unknown = e.Tier == ledger::kTierUnknown;
    // An entry of unknown tier adds its tokens to the totals but no amount. Currencies are summed
    // apart, so 1 USD, 2 USD and 5 CNY end as "3.0000 USD + 5.0000 CNY".
    if (!unknown) sums[e.Currency] += e.Amount;
    md += fmt::format("| {} | {} | {} | {} | {} | {} |\n", e.Role, e.Binding.Model, e.TokensIn, e.TokensOut,
                      unknown ? std::string("—") : Money(e.Amount, e.Currency), e.Tier);
  }
  std::vector<std::string> money;
  for (const auto& [currency, amount] : sums) money.push_back(Money(amount, currency));
  // Sorts the formatted texts, not the numbers: "10.0000 USD" comes before "9.0000 CNY".
  std::sort(money.begin(), money.end());
  std::string total = money.empty() ? std::string("—") : text::Join(money, " + ");
  md += fmt::format("| **合计** |  | **{}** | **{}** | **{}** | |\n", in, out, total);
}

}  // namespace

std::string DeliveryDocument(const DeliveryInput& in, Time now) {
  std::string md;
  md += "# " + in.Title + "\n\n";
  md += "- 工程：" + in.Project + "\n";
  md += "- 导出时间：" + now.Format("%Y-%m-%d %H:%M") + "\n";
  md += fmt::format("- 对话条数：{}\n", in.Messages.size());
  md += fmt::format("- 线索条数：{}\n\n", in.Trail.size());
  if (!text::IsBlank(in.Note)) md += "## 现场笔记\n\n" + TrimTrailingNewlines(in.Note) + "\n\n";
  if (!in.Trail.empty()) md += "## 线索流\n\n" + trail::ExportMD(in.Title, in.Trail) + "\n";
  md += "## 对话记录\n\n";
  // The conversation and cost headings stay even when there is nothing to list, unlike the note
  // and the trail, which are left out.
  if (in.Messages.empty()) md += "（没有对话）\n\n";
  for (const auto& m : in.Messages) {
    std::string by;
    if (!m.Origin.Model.empty()) by = " · " + m.Origin.Vendor + " / " + m.Origin.Model;
    md += "### " + m.CreatedAt.Format("%m-%d %H:%M") + " " + std::string(Speaker(m.Role)) + by + "\n\n";
    md += MessageText(m) + "\n\n";
  }
  md += "## 费用小计\n\n";
  if (in.Ledger.empty()) {
    md += "（没有记账）\n";
    return md;
  }
  CostTable(md, in.Ledger);
  md +=
      "\n> 金额口径见每行最后一列：official = 执行端直接报告，local_est = 本地按价目估算，unknown = "
      "取不到（不显示为 0）。\n";
  return md;
}

std::string SafeTitle(std::string_view title) {
  std::string trimmed = text::ToValidUTF8(text::TrimSpace(title));
  if (trimmed.empty()) return "任务";
  std::string out;
  size_t runes = 0;
  // The limit is 40 code points, not bytes, so a multibyte character is never cut. Forbidden
  // characters become a dash and count too: "a/b" gives "a-b".
  for (size_t i = 0; i < trimmed.size() && runes < 40; ++runes) {
    auto [r, n] = text::DecodeRune(trimmed, i);
    bool bad = r < 0x20 || r == 0x7f || std::u32string_view(U"\\/:*?\"<>|").find(r) != std::u32string_view::npos;
    if (bad) {
      out.push_back('-');
    } else {
      out.append(trimmed, i, n);
    }
    i += n;
  }
  return out;
}

std::string DeliveryFileName(std::string_view title, Time now) {
  // The time goes down to the minute, so two exports of one title within a minute get the same
  // name.
  return "交付-" + SafeTitle(title) + "-" + now.Format("%Y%m%d-%H%M") + ".md";
}

}  // namespace zek::app
