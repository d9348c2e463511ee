/*
 * Plays the page's part towards a running bridge on loopback. Open trades a one-time URL for the
 * session cookie and remembers the port; Call and Events then present that cookie with the
 * matching Origin, so they depend on Open having succeeded. Calls and the opening go through
 * RawRequest, which uses a new connection for each request and reads until the server closes it.
 */
#include "bridge/client.h"

#include <charconv>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "net/conn.h"
#include "net/url.h"

namespace zek::bridge {

namespace {

// 256 MiB for head and body together.
constexpr size_t kMaxAnswer = 256u << 20;

Error HTTPError(int status) { return Errorf("bridge: HTTP {}", status); }

}  // namespace

// Sends fields as given and adds no Host, so the caller must supply one.
Result<RawReply> RawRequest(const Ctx& ctx, uint16_t port, std::string_view method, std::string_view path,
                            const std::vector<std::string>& fields, std::string_view body) {
  net::ConnPtr c = ZEK_TRY(net::DialTCP(ctx, "127.0.0.1:" + std::to_string(port)));
  // Closing the connection is what wakes a Read that is blocked when ctx ends.
  auto closer = ctx.OnDone([&c] { c->Close(); });
  if (auto d = ctx.Deadline()) c->SetDeadline(*d);
  // The answer's end is found by the server closing, so this field is needed for the read loop to
  // finish.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& f : fields) req += f + "\r\n";
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  ZEK_TRY(c->Write(req));
  std::string all;
  char buf[64 * 1024];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n) {
      // After ctx has ended the read error is only a result of the close above, so the cause is
      // reported instead.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(n.error());
    }
    if (*n == 0) break;
    all.append(buf, *n);
    if (all.size() > kMaxAnswer) return Fail(NewError("bridge: answer too large"));
  }
  const size_t end = all.find("\r\n\r\n");
  // 12 is "HTTP/1.1 " with its 9 characters plus a status of 3 digits.
  if (end == std::string::npos || all.size() < 12 || !all.starts_with("HTTP/1.1 ")) {
    return Fail(NewError("bridge: malformed answer"));
  }
  RawReply r;
  auto lines = text::Split(std::string_view(all).substr(0, end), "\r\n");
  std::string_view code = std::string_view(lines[0]).substr(9, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), r.Status).ec != std::errc()) {
    return Fail(NewError("bridge: malformed answer"));
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon separates, so a value such as a URL keeps its own.
    r.Headers.Add(lines[i].substr(0, colon), text::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  r.Body = all.substr(end + 4);
  return r;
}

Result<BridgeClient> BridgeClient::Open(const Ctx& ctx, std::string_view one_time_url) {
  net::Url u = ZEK_TRY(net::ParseUrl(text::TrimSpace(one_time_url)));
  unsigned port = 0;
  const std::string p = u.Port();
  // Parsing into unsigned lets 70000 fail the range check instead of wrapping into a valid
  // uint16_t.
  if (u.scheme != "http" || u.Hostname() != "127.0.0.1" ||
      std::from_chars(p.data(), p.data() + p.size(), port).ec != std::errc() || port == 0 || port > 65535) {
    return Fail(NewError("bridge: not a URL of the bridge"));
  }
  BridgeClient c;
  c.port_ = static_cast<uint16_t>(port);
  RawReply r = ZEK_TRY(RawRequest(ctx, c.port_, "GET", u.RequestURI(), {"Host: " + u.host}));
  // The redirect itself is the success; it is not followed, as only its cookie is needed.
  if (r.Status != 303) return Fail(HTTPError(r.Status));
  std::string set = r.Headers.Get("Set-Cookie");
  c.cookie_ = set.substr(0, set.find(';'));
  return c;
}

std::string BridgeClient::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Fails only when no usable answer came; an error from the method itself is a success with Failed
// set.
Result<CallAnswer> BridgeClient::Call(const Ctx& ctx, uint32_t method, std::string_view args) const {
  RawReply r = ZEK_TRY(RawRequest(ctx, port_, "POST", "/call/" + std::to_string(method),
                                  {"Host: 127.0.0.1:" + std::to_string(port_), "Origin: " + Origin(),
                                   "Cookie: " + cookie_, "Content-Type: application/json"},
                                  args));
  if (r.Status != 200) return Fail(HTTPError(r.Status));
  // {"result": <JSON>}, {} or {"error": "<text>"}.
  std::map<std::string, json::Raw> members;
  if (auto st = json::Read(r.Body, members); !st) return Fail(Wrap(st.error(), "bridge: answer"));
  CallAnswer out;
  if (auto e = members.find("error"); e != members.end()) {
    out.Failed = true;
    // The error is decoded from its JSON string, while a result stays JSON text for the caller to
    // parse. With neither member, Result keeps its initial value.
    if (auto st = json::Read(e->second.bytes, out.Error); !st) return Fail(Wrap(st.error(), "bridge: answer"));
  } else if (auto res = members.find("result"); res != members.end()) {
    out.Result = res->second.bytes;
  }
  return out;
}

Result<std::unique_ptr<net::WebSocket>> BridgeClient::Events(const Ctx& ctx) const {
  net::Header h;
  h.Add("Origin", Origin());
  h.Add("Cookie", cookie_);
  return net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(port_) + "/events", h);
}

}  // namespace zek::bridge
