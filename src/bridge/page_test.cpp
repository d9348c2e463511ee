#include "bridge/page.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/text.h"

namespace zek::bridge {
namespace {

// The directives of the page's Content-Security-Policy, by name.
std::map<std::string, std::string> PagePolicy() {
  auto files = PageFiles();
  auto it = files.find("/");
  EXPECT_NE(it, files.end());
  if (it == files.end()) return {};
  std::string_view html = it->second.Bytes;
  constexpr std::string_view kMeta = R"(http-equiv="Content-Security-Policy" content=")";
  size_t at = html.find(kMeta);
  EXPECT_NE(at, std::string_view::npos) << "no policy in the page";
  if (at == std::string_view::npos) return {};
  html.remove_prefix(at + kMeta.size());
  std::map<std::string, std::string> out;
  for (const auto& part : text::Split(html.substr(0, html.find('"')), ";")) {
    std::string_view d = text::TrimSpace(part);
    size_t sp = d.find(' ');
    out[std::string(d.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(d.substr(sp + 1));
  }
  return out;
}

// What the page never needs stays closed: plugins, a <base> that moves its
// relative URLs, and forms sent anywhere.
TEST(PageFiles, PolicyClosesWhatThePageNeverUses) {
  auto policy = PagePolicy();
  const std::map<std::string, std::string> want = {
      {"default-src", "'self'"}, {"script-src", "'self'"}, {"connect-src", "'self'"},
      {"object-src", "'none'"},  {"base-uri", "'none'"},   {"form-action", "'none'"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(policy[name], value) << name;
}

}  // namespace
}  // namespace zek::bridge
