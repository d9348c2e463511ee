// Reading HTTP/1.1 messages from a connection (inside the net folder only).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/http.h"

namespace zek::net::detail {

// Bytes read from a connection and not yet parsed; kept across the messages
// of one connection.
class InBuf {
 public:
  std::string_view View() const { return std::string_view(data_).substr(off_); }
  size_t size() const { return data_.size() - off_; }
  void Consume(size_t n);
  // Reads more from the connection; 0 at its end.
  Result<size_t> Fill(Conn& conn);
  // The bytes not yet parsed, handed over (the buffer is emptied).
  std::string TakeRest();

 private:
  std::string data_;
  size_t off_ = 0;
};

struct MessageHead {
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // responses
  std::string reason;  // responses
  int version = 11;
  Header fields;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = false;
};

// The stream ended cleanly where a new message could have begun.
inline const Sentinel kNoMessage{"net: connection closed before a message"};
// The head is longer than its limit.
inline const Sentinel kHeadTooLarge{"net: message head too large"};

class MessageReader {
 public:
  // A reader of one request, or of one response; `head_only` for answers
  // that carry no body whatever their fields say (to HEAD and CONNECT).
  static std::unique_ptr<MessageReader> ForRequest(size_t head_limit);
  static std::unique_ptr<MessageReader> ForResponse(size_t head_limit, bool head_only);
  virtual ~MessageReader() = default;

  virtual Status ReadHead(Conn& conn, InBuf& in, MessageHead& out) = 0;
  // The body, after the head; 0 at its end.
  virtual Result<size_t> ReadBody(Conn& conn, InBuf& in, char* buf, size_t n) = 0;
  // The whole message has been read.
  virtual bool Done() const = 0;
};

// Closes a connection when a context ends, until disarmed.
class CloseOnDone {
 public:
  void Arm(const Ctx& ctx, Conn* c);
  // Stops watching; true when the connection was not closed by it.
  bool Disarm();

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  CtxRegistration reg_;
};

// "Get", "Post", ...: the method as Go's url.Error writes it.
std::string OpName(std::string_view method);

}  // namespace zek::net::detail
