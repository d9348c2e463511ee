// The hosts a sign-in browser may reach: the mail provider's sign-in pages
// with what they load, and the AI vendor's sign-in pages.
#include "route/proxy.h"

namespace zek::route {
namespace {

// The provider's web domains, its generic one first; each gives the sign-in
// host "accounts.google." and the domain.
constexpr const char* kGoogleDomains[] = {
    "com",    "ad",     "ae",     "com.af", "com.ag", "al",     "am",     "co.ao",  "com.ar", "as",     "at",
    "com.au", "az",     "ba",     "com.bd", "be",     "bf",     "bg",     "com.bh", "bi",     "bj",     "com.bn",
    "com.bo", "com.br", "bs",     "bt",     "co.bw",  "by",     "com.bz", "ca",     "cd",     "cf",     "cg",
    "ch",     "ci",     "co.ck",  "cl",     "cm",     "cn",     "com.co", "co.cr",  "com.cu", "cv",     "com.cy",
    "cz",     "de",     "dj",     "dk",     "dm",     "com.do", "dz",     "com.ec", "ee",     "com.eg", "es",
    "com.et", "fi",     "com.fj", "fm",     "fr",     "ga",     "ge",     "gg",     "com.gh", "com.gi", "gl",
    "gm",     "gr",     "com.gt", "gy",     "com.hk", "hn",     "hr",     "ht",     "hu",     "co.id",  "ie",
    "co.il",  "im",     "co.in",  "iq",     "is",     "it",     "je",     "com.jm", "jo",     "co.jp",  "co.ke",
    "com.kh", "ki",     "kg",     "co.kr",  "com.kw", "kz",     "la",     "com.lb", "li",     "lk",     "co.ls",
    "lt",     "lu",     "lv",     "com.ly", "co.ma",  "md",     "me",     "mg",     "mk",     "ml",     "com.mm",
    "mn",     "com.mt", "mu",     "mv",     "mw",     "com.mx", "com.my", "co.mz",  "com.na", "com.ng", "com.ni",
    "ne",     "nl",     "no",     "com.np", "nr",     "nu",     "co.nz",  "com.om", "com.pa", "com.pe", "com.pg",
    "com.ph", "com.pk", "pl",     "pn",     "com.pr", "ps",     "pt",     "com.py", "com.qa", "ro",     "ru",
    "rw",     "com.sa", "com.sb", "sc",     "se",     "com.sg", "sh",     "si",     "sk",     "com.sl", "sn",
    "so",     "sm",     "sr",     "st",     "com.sv", "td",     "tg",     "co.th",  "com.tj", "tl",     "tm",
    "tn",     "to",     "com.tr", "tt",     "com.tw", "co.tz",  "com.ua", "co.ug",  "co.uk",  "com.uy", "co.uz",
    "com.vc", "co.ve",  "co.vi",  "com.vn", "vu",     "ws",     "rs",     "co.za",  "co.zm",  "co.zw",  "cat",
};

}  // namespace

const std::vector<std::string>& GoogleSignInHosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> h{
        "accounts.youtube.com",  // sign-in on the video-sharing domain
        "ssl.gstatic.com",       // static content
        "www.gstatic.com",
        "fonts.gstatic.com",
        "fonts.googleapis.com",       // fonts
        "lh3.googleusercontent.com",  // user content (profile pictures)
        "www.google.com",
        "www.google.com.hk",
        "www.recaptcha.net",  // the CAPTCHA service
    };
    for (const char* d : kGoogleDomains) h.push_back(std::string("accounts.google.") + d);
    return h;
  }();
  return hosts;
}

const std::vector<std::string>& AnthropicSignInHosts() {
  static const std::vector<std::string> hosts{
      "claude.ai",              // the web application
      "console.anthropic.com",  // the console
      "platform.claude.com",    // the platform
      "api.anthropic.com",      // the API
      "auth.anthropic.com",     // authentication
      "auth.claude.ai",
      "challenges.cloudflare.com",  // the challenge its sign-in pages embed
  };
  return hosts;
}

}  // namespace zek::route
