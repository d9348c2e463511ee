#include "provider/env.h"

#include <set>
#include <string_view>

#include "base/text.h"

extern char** environ;

namespace zek::provider {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// The only variables taken from the program's environment: where the
// user's tools live, who and where the user is, the locale and the
// terminal, and the per-user folders a CLI keeps its files in.
const NameSet& PassList() {
  static const NameSet s = {
      "PATH",
      "HOME",
      "USER",
      "SHELL",
      "TERM",
      "TZ",
      "LANG",
      "LC_ALL",
      "LC_CTYPE",
      "TMPDIR",
      "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",
      "XDG_CACHE_HOME",
  };
  return s;
}

// Credentials and provider switches, never taken from the environment.
const NameSet& ScrubList() {
  static const NameSet s = {
      "ANTHROPIC_API_KEY",
      "ANTHROPIC_AUTH_TOKEN",
      "ANTHROPIC_PROFILE",
      "CLAUDE_CODE_USE_BEDROCK",
      "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_USE_FOUNDRY",
      "CLAUDE_CODE_OAUTH_TOKEN",
      "AWS_ACCESS_KEY_ID",
      "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN",
      "AWS_PROFILE",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "CLOUD_ML_REGION",
      "ANTHROPIC_VERTEX_PROJECT_ID",
      "CODEX_API_KEY",
      "OPENAI_API_KEY",
      "OPENAI_BASE_URL",
      "GEMINI_API_KEY",
      "GOOGLE_API_KEY",
      "GOOGLE_GENAI_USE_VERTEXAI",
      "GOOGLE_CLOUD_PROJECT",
      "XAI_API_KEY",
      "DEEPSEEK_API_KEY",
  };
  return s;
}

// Proxy settings, never taken from the environment.
const NameSet& ProxyList() {
  static const NameSet s = {
      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
  };
  return s;
}

constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";

}  // namespace

std::vector<std::string> Sanitize(const std::vector<std::string>& env,
                                  const std::map<std::string, std::string>& overrides,
                                  const std::optional<ProxyEndpoint>& proxy) {
  std::map<std::string, std::string> out;  // iterates in byte order
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    std::string upper = text::ToUpper(name);
    if (ScrubList().contains(upper) || ProxyList().contains(upper) || ProxyList().contains(name)) continue;
    if (!PassList().contains(upper)) continue;
    out[upper] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    // A name that an environment block cannot hold would set another
    // variable than the one named ("A=B" sets A); such names are dropped.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) continue;
    out[text::ToUpper(name)] = value;
  }
  if (proxy && !proxy->URL.empty()) {
    out["HTTP_PROXY"] = proxy->URL;
    out["HTTPS_PROXY"] = proxy->URL;
    out["NO_PROXY"] = proxy->NoProxy.empty() ? std::string(kDefaultNoProxy) : proxy->NoProxy;
  }
  std::vector<std::string> result;
  result.reserve(out.size());
  for (const auto& [name, value] : out) result.push_back(name + "=" + value);
  return result;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> CleanEnviron() { return Sanitize(Environ(), {}, std::nullopt); }

}  // namespace zek::provider
