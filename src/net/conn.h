// Blocking byte-stream connections with deadlines, and the ways to get one:
// dialling TCP (directly or through a replaceable Dialer) and accepting on
// a listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::net {

// A connection. Read and Write may run on two threads at once (one reader,
// one writer); Close may be called from any thread at any time.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes; 0 means the peer ended the stream. Fails with a
  // kTimeout error after the read deadline and with kClosed after Close.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data (or fails).
  virtual Status Write(std::string_view data) = 0;
  // Ends the sending side only; reading goes on.
  virtual Status CloseWrite() = 0;
  // Closes the connection and wakes any Read or Write blocked on it.
  // Idempotent.
  virtual void Close() = 0;

  // Deadlines for later calls (nullopt: none). A call already blocked
  // notices a changed deadline within a second.
  virtual void SetReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> t) = 0;
  void SetDeadline(std::optional<SteadyTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // "ip:port" texts of the two ends ("[::1]:443" for IPv6); empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The socket beneath the connection (through any wrapping), or -1.
  virtual int Fd() const { return -1; }
};
using ConnPtr = std::unique_ptr<Conn>;

// Dials "host:port" and returns a connected byte stream. Replaceable: a
// gateway tunnel stands in for the direct dialer wherever a client is handed
// to another module.
using Dialer = std::function<Result<ConnPtr>(const Ctx& ctx, std::string_view address)>;

// Resolves a host name to addresses ("ip" texts), for the direct dialer.
using Resolver = std::function<Result<std::vector<std::string>>(const Ctx& ctx, std::string_view host)>;

// The system resolver (getaddrinfo on a helper thread, so that the context
// can end the wait). A name that does not resolve fails with kDNS, its
// NetError naming the host.
Result<std::vector<std::string>> SystemResolve(const Ctx& ctx, std::string_view host);

struct DialOptions {
  Duration timeout = std::chrono::seconds(30);  // 0: only the context bounds the dial
  Resolver resolve;                             // empty: SystemResolve
};

// Dials TCP: resolves the host, then tries its addresses in order until one
// connects, within the time-out and the context. Errors: kDNS, kRefused,
// kTimeout or kOther, with Go's texts ("dial tcp 127.0.0.1:9: connect:
// connection refused").
Result<ConnPtr> DialTCP(const Ctx& ctx, std::string_view address, const DialOptions& opts = {});

// A dialer that dials TCP directly with the given options.
Dialer DirectDialer(DialOptions opts = {});

// A TCP listener.
class Listener {
 public:
  // Listens on "ip:port" (port 0 picks a free one).
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; fails with kClosed after Close.
  Result<ConnPtr> Accept();
  // Stops listening and wakes Accept. Idempotent, thread-safe.
  void Close();
  // The bound "ip:port".
  std::string Addr() const;
  uint16_t Port() const;

 private:
  Listener() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection that first yields `already_read` (bytes taken from `inner`
// ahead of time) and then reads `inner` itself.
ConnPtr WithPrefix(ConnPtr inner, std::string already_read);

}  // namespace zek::net
