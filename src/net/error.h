// Typed network errors. Every failure of name resolution, connecting, TLS,
// a proxy or an HTTP exchange carries one of six kinds, so that callers
// classify failures by kind and never by the wording of a library.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::net {

enum class Kind {
  kDNS,      // a name did not resolve
  kRefused,  // the peer refused the connection
  kTimeout,  // a deadline or time-out passed
  kTLS,      // handshake or certificate failure
  kProxy,    // the proxy refused or is unusable
  kOther,
};

// "dns", "refused", "timeout", "tls", "proxy", "other".
std::string_view KindName(Kind k);

// The payload of a network error, found with As<NetError>.
struct NetError {
  Kind kind = Kind::kOther;
  std::string host;  // the name that did not resolve (kDNS), else empty
};

// A network error with the given text (the full text; the cause's text is
// not appended) and cause.
Error NewNetError(Kind kind, std::string text, Error cause = {}, std::string host = {});

// The kind of err: the outermost network payload's kind; a context whose
// deadline passed counts as kTimeout; anything else is kOther.
Kind KindOf(const Error& err);
bool IsTimeout(const Error& err);

// A call on a connection after Close (also what a blocked call returns when
// another thread closes the connection).
inline const Sentinel kClosed{"use of closed network connection"};
// The peer ended the stream in the middle of a message.
inline const Sentinel kUnexpectedEOF{"unexpected EOF"};

}  // namespace zek::net
