#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace zek::net {
namespace {

constexpr std::string_view kMask = "***";

// A scheme: a letter, then letters, digits, "+", "-" or ".".
bool ValidScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The length of a "scheme://" prefix, or 0 when the text starts otherwise.
size_t SchemePrefix(std::string_view text) {
  size_t sep = text.find("://");
  return sep != std::string_view::npos && ValidScheme(text.substr(0, sep)) ? sep + 3 : 0;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(NewError("net: invalid URL escape {}", Quote(bad)));
      }
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Characters allowed in a host name as written (RFC 3986 reg-name, plus
// the percent sign of an escaped zone or name).
bool ValidHostChar(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status ValidateHost(std::string_view host) {
  if (host.empty()) return Ok();
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(NewError("net: missing ']' in host {}", Quote(host)));
    std::string_view inner = host.substr(1, close - 1);
    auto ip = ParseIP(inner);
    if (!ip || ip->v4) return Fail(NewError("net: invalid IPv6 host {}", Quote(host)));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(NewError("net: invalid port {} after host", Quote(rest)));
      port = rest.substr(1);
    }
    if (!AllDigits(port)) return Fail(NewError("net: invalid port {} after host", Quote(rest)));
    return Ok();
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!AllDigits(port)) return Fail(NewError("net: invalid port {} after host", Quote(host.substr(colon))));
  }
  for (unsigned char c : name) {
    if (!ValidHostChar(c) && c < 0x80)
      return Fail(NewError("net: invalid character {} in host name", Quote(std::string(1, c))));
  }
  return Ok();
}

std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' || c == '!' ||
        c == '*' || c == '\'' || c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string BuildString(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += "://";
    if (u.has_user) {
      out += EscapeUserinfo(u.user);
      if (u.has_password) {
        out += ':';
        out += redact ? std::string(kMask) : EscapeUserinfo(u.password);
      }
      out += '@';
    }
    out += u.host;
  }
  out += u.path;
  if (!u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.fragment;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view text) {
  size_t start = SchemePrefix(text);
  size_t at = text.rfind('@');
  // A user name never starts with "[": such a text starts with an IPv6 host.
  if (at == std::string_view::npos || at < start || text.substr(start).starts_with('[')) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);  // a user name alone
  std::string out(text.substr(0, colon + 1));
  out += kMask;
  out += text.substr(at);
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.size() > 1 && h.front() == ':' ? std::string(h.substr(1)) : std::string();
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string Url::PortOrDefault() const {
  std::string p = Port();
  if (!p.empty()) return p;
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

std::string Url::HostPort() const { return JoinHostPort(Hostname(), PortOrDefault()); }

std::string Url::RequestURI() const {
  std::string out;
  if (path.empty()) {
    out = "/";
  } else {
    for (unsigned char c : path) {
      // Bytes a request line cannot carry as they are.
      if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}') {
        AppendEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  if (!raw_query.empty()) {
    out += '?';
    for (unsigned char c : raw_query) {
      if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
        AppendEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

std::string Url::String() const { return BuildString(*this, false); }
std::string Url::Redacted() const { return BuildString(*this, true); }

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(NewError("net: parse {}: invalid control character in URL", Quote(RedactURL(text))));
    }
  }
  Url u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t sep = rest.find("://");
  if (sep == std::string_view::npos) {
    if (rest.empty() || rest.front() != '/' || (rest.size() > 1 && rest[1] == '/')) {
      return Fail(NewError("net: parse {}: not an absolute URL", Quote(RedactURL(text))));
    }
  } else {
    std::string_view scheme = rest.substr(0, sep);
    if (!ValidScheme(scheme)) return Fail(NewError("net: parse {}: invalid scheme", Quote(RedactURL(text))));
    u.scheme = text::AsciiLower(scheme);
    rest = rest.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      size_t colon = userinfo.find(':');
      std::string_view user = userinfo.substr(0, colon);
      auto du = PathUnescape(user);
      if (!du) return Fail(NewError("net: parse {}: invalid user information", Quote(RedactURL(text))));
      u.user = *du;
      if (colon != std::string_view::npos) {
        auto dp = PathUnescape(userinfo.substr(colon + 1));
        // The password never appears in an error text.
        if (!dp) return Fail(NewError("net: parse {}: invalid user information", Quote(RedactURL(text))));
        u.password = *dp;
        u.has_password = true;
      }
    }
    auto hs = ValidateHost(authority);
    if (!hs) return Fail(NewError("net: parse {}: {}", Quote(RedactURL(text)), hs.error().Text().substr(5)));
    u.host = std::string(authority);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(NewError("address {}: {}", hp, why)); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon)
      return fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  }
  std::string_view port = hp.substr(colon + 1);
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

bool IP::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static const std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop;
}

bool IP::IsUnspecified() const {
  if (v4) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IPNet::Contains(const IP& other) const {
  int full = bits / 8;
  for (int i = 0; i < full; i++) {
    if (ip.bytes[i] != other.bytes[i]) return false;
  }
  int rem = bits % 8;
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (ip.bytes[full] & mask) == (other.bytes[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3 || !AllDigits(len)) return std::nullopt;
  int n = std::stoi(std::string(len));
  bool written_v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  int max = written_v4 ? 32 : 128;
  if (n > max) return std::nullopt;
  IPNet net;
  net.ip = *ip;
  net.bits = written_v4 ? n + 96 : n;
  // Keep only the network part.
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.ip.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

bool IsLoopbackHost(std::string_view host) {
  if (text::EqualFoldAscii(host, "localhost")) return true;
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace zek::net
