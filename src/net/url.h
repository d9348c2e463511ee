// URLs, percent-encoding, host:port texts and IP addresses, with the rules
// of Go's net/url and net packages where callers depend on them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zek::net {

// An absolute URL ("scheme://[user[:password]@]host[:port][/path][?query][#fragment]")
// or a path-only reference ("/path?query").
struct Url {
  std::string scheme;    // lower case; empty for a path-only reference
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool has_user = false;
  bool has_password = false;
  std::string host;       // host and optional port as written ("example.com:8443", "[::1]:80")
  std::string path;       // the path as written (still percent-encoded)
  std::string raw_query;  // the text after "?" (no "?")
  std::string fragment;   // the text after "#" (no "#")

  // The host without port and brackets.
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
  // The port as written, else the scheme's default ("80" for http and ws,
  // "443" for https and wss), else empty.
  std::string PortOrDefault() const;
  // Hostname and PortOrDefault joined ("example.com:443", "[::1]:80").
  std::string HostPort() const;
  // The request target: the path ("/" when empty) with bytes that may not
  // stand in a request line percent-encoded, then "?" and the query.
  std::string RequestURI() const;
  // The whole URL; the password, when there is one, written as given.
  std::string String() const;
  // The whole URL with the password replaced as RedactURL does; the parts
  // are known here, so an "@" in the path stays as it is.
  std::string Redacted() const;
};

// Parses a URL. Control characters (below U+0020 and U+007F), a bad
// percent-encoding in the user information, a malformed host or a
// non-numeric port are refused. A text without "://" is accepted only as a
// path-only reference starting with "/".
Result<Url> ParseUrl(std::string_view text);

// The URL text for error messages, logs and views, with the password of
// its user information replaced by "***" (the user name stays). It reads
// texts that do not parse too, with or without a scheme: the user
// information is taken to end at the last "@", so a password holding "/",
// "@", ":", "?", "#" or "%" is never shown, at the price of masking a path
// or query holding "@" after a port ("http://h:80/a@b" shows as
// "http://h:***@b"). A text without "@", starting with an IPv6 host, or
// whose user information holds no ":", comes back unchanged.
std::string RedactURL(std::string_view text);

// Go's url.PathEscape: everything but the unreserved characters and
// "$&+:=@" is percent-encoded ("/" included), so the result is one path segment.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: blanks become "+", everything but the unreserved
// characters is percent-encoded.
std::string QueryEscape(std::string_view s);
// Go's url.Values.Encode: "name=value" pairs joined by "&", sorted by name
// (the values of one name kept in their order), both parts QueryEscape'd.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);
// Decoding of "%XX" (and "+" as a blank for query texts); a malformed escape fails.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// The pairs of a query text ("a=1&b=2&a=3"), decoded; pairs that do not
// decode are skipped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

// Go's net.SplitHostPort: "host:port" or "[v6]:port" into host (without
// brackets) and port; a missing port fails.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host holding ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address.
struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 in its IPv6-mapped form
  bool v4 = false;                  // written as IPv4 (or mapped IPv4)

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool operator==(const IP& o) const { return bytes == o.bytes; }
  std::string String() const;
};
// Parses "1.2.3.4", "::1", "::ffff:1.2.3.4" (no zones, no brackets).
std::optional<IP> ParseIP(std::string_view s);

// An address range ("10.0.0.0/8", "fd00::/8").
struct IPNet {
  IP ip;
  int bits = 0;  // prefix length over the 16-byte form
  bool Contains(const IP& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

// "localhost" (any case) or a loopback IP literal (127.0.0.0/8, ::1, and
// their mapped forms).
bool IsLoopbackHost(std::string_view host);

}  // namespace zek::net
