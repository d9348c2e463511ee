/*
 * Builds network errors and classifies arbitrary ones, looking first for a typed payload and then
 * for an expired context deadline.
 */
#include "net/error.h"

#include "base/ctx.h"

namespace zek::net {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kDNS:
      return "dns";
    case Kind::kRefused:
      return "refused";
    case Kind::kTimeout:
      return "timeout";
    case Kind::kTLS:
      return "tls";
    case Kind::kProxy:
      return "proxy";
    case Kind::kOther:
      break;
  }
  // Reached by kOther and by a value outside the enumerators.
  return "other";
}

Error NewNetError(Kind kind, std::string text, Error cause, std::string host) {
  return Error::Typed(NetError{kind, std::move(host)}, std::move(text), std::move(cause));
}

Kind KindOf(const Error& err) {
  if (const auto* ne = err.As<NetError>()) return ne->kind;
  if (Is(err, kDeadlineExceeded)) return Kind::kTimeout;
  return Kind::kOther;
}

// The second test matters when a payload of another kind wraps an expired deadline: KindOf then
// answers kProxy, say, but this is still a time-out.
bool IsTimeout(const Error& err) { return KindOf(err) == Kind::kTimeout || Is(err, kDeadlineExceeded); }

}  // namespace zek::net
