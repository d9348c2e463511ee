/*
 * Feeds bytes from a connection through Boost.Beast's incremental HTTP parser and hands out a
 * message's head, then its body. InBuf keeps what the parser has not consumed, so surplus bytes
 * stay for the next message on the connection. The parser's callbacks fill the caller's head and a
 * buffer of pending body bytes, which ReadBody empties before parsing more. A reader serves one
 * message, and ReadHead must succeed before ReadBody is called. Separate helpers close a
 * connection when a context ends and change the letter case of a method name.
 */
#include "net/wire.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>
#include <limits>

#include "net/error.h"

namespace zek::net::detail {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::beast::error_code;

// Moves an offset instead of erasing, so small steps do not shift the remaining bytes each time.
// `n` must be at most size().
void InBuf::Consume(size_t n) {
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
}

Result<size_t> InBuf::Fill(Conn& conn) {
  constexpr size_t kChunk = 64 * 1024;
  // The consumed front is erased only once it is at least half of the data: of 100 bytes, an
  // offset of 49 stays and one of 50 is erased. This keeps the copying in proportion to what was
  // consumed.
  if (off_ > 0 && off_ >= data_.size() / 2) {
    data_.erase(0, off_);
    off_ = 0;
  }
  size_t old = data_.size();
  data_.resize(old + kChunk);
  auto n = conn.Read(data_.data() + old, kChunk);
  // Cuts the buffer back to what arrived; after an error or at the end of the stream it holds just
  // the unparsed bytes it had before.
  data_.resize(old + (n ? *n : 0));
  return n;
}

std::string InBuf::TakeRest() {
  std::string out(View());
  data_.clear();
  off_ = 0;
  return out;
}

namespace {

template <bool isRequest>
class Parser final : public http::basic_parser<isRequest> {
 public:
  MessageHead* head = nullptr;  // filled until the head is complete
  std::string pending;          // body bytes parsed, not yet handed out
  size_t pending_off = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    head->method.assign(method.data(), method.size());
    head->target.assign(target.data(), target.size());
    head->version = version;
  }
  void on_response_impl(int code, boost::beast::string_view reason, int version, error_code&) override {
    head->status = code;
    head->reason.assign(reason.data(), reason.size());
    head->version = version;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // Trailer fields after a chunked body also arrive here. ReadHead has cleared `head` by then,
    // so they are dropped and not written into the caller's old object.
    if (head != nullptr)
      head->fields.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

Error Malformed(bool request, const error_code& ec) {
  return NewNetError(Kind::kOther,
                     fmt::format("net: malformed HTTP {}: {}", request ? "request" : "response", ec.message()));
}

Error Truncated() { return NewNetError(Kind::kOther, std::string(kUnexpectedEOF.Text()), Error(kUnexpectedEOF)); }

template <bool isRequest>
class ReaderImpl final : public MessageReader {
 public:
  ReaderImpl(size_t head_limit, bool head_only) {
    // Beast takes a 32-bit limit. Without the clamp, a limit of 2^32 would wrap to 0.
    p_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_limit, UINT32_MAX)));
    // (boost::none would be "no limit", but 1.74 compares it wrongly with a
    // Content-Length.)
    p_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Makes the parser finish right after the head, even when a Content-Length announces a body.
    if (head_only) p_.skip(true);
  }

  Status ReadHead(Conn& conn, InBuf& in, MessageHead& out) override {
    p_.head = &out;
    for (;;) {
      if (in.size() > 0) {
        error_code ec;
        auto v = in.View();
        size_t used = p_.put(asio::const_buffer(v.data(), v.size()), ec);
        in.Consume(used);
        if (!ec && p_.is_header_done()) break;
        if (ec == http::error::header_limit)
          return Fail(NewNetError(Kind::kOther, std::string(kHeadTooLarge.Text()), Error(kHeadTooLarge)));
        if (ec && ec != http::error::need_more) return Fail(Malformed(isRequest, ec));
        // The parser moved on without finishing the head, so the rest of the buffer is tried
        // before a read that could block.
        if (!ec && used > 0) continue;
      }
      // Taken before Fill changes the buffer. A stream that ends before any byte gives kNoMessage,
      // while one that ends after "GET /" counts as truncated.
      bool had = p_.got_some() || in.size() > 0;
      auto n = in.Fill(conn);
      if (!n) return Fail(n.error());
      if (*n == 0) {
        if (!had) return Fail(kNoMessage);
        return Fail(Truncated());
      }
    }
    p_.head = nullptr;
    // Until here put() stops at the end of the head, leaving body bytes in `in`. Eager mode lets
    // one call in ReadBody pass through several parts, such as a chunk's header and its data.
    p_.eager(true);
    out.chunked = p_.chunked();
    out.keep_alive = p_.keep_alive();
    if (auto cl = p_.content_length()) out.content_length = *cl;
    return Ok();
  }

  Result<size_t> ReadBody(Conn& conn, InBuf& in, char* buf, size_t n) override {
    for (;;) {
      if (p_.pending_off < p_.pending.size()) {
        // With 10 bytes pending and `n` of 4, successive calls give 4, 4 and 2. `n` must be above
        // zero, since a result of 0 means the end of the body.
        size_t k = std::min(n, p_.pending.size() - p_.pending_off);
        std::memcpy(buf, p_.pending.data() + p_.pending_off, k);
        p_.pending_off += k;
        return k;
      }
      p_.pending.clear();
      p_.pending_off = 0;
      if (p_.is_done()) return size_t{0};
      if (in.size() > 0) {
        error_code ec;
        auto v = in.View();
        size_t used = p_.put(asio::const_buffer(v.data(), v.size()), ec);
        in.Consume(used);
        if (ec && ec != http::error::need_more) return Fail(Malformed(isRequest, ec));
        // Body bytes parsed so far go out before more is read.
        if (!p_.pending.empty() || p_.is_done() || (!ec && used > 0)) continue;
      }
      auto got = in.Fill(conn);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        error_code ec;
        // The end of the stream completes a body that has no announced length, and the next turn
        // returns 0. A body cut short of its Content-Length or last chunk gives an error here.
        p_.put_eof(ec);
        if (ec) return Fail(Truncated());
      }
    }
  }

  // The parser can be finished while body bytes still wait to be handed out, so both are checked.
  bool Done() const override { return p_.is_done() && p_.pending_off >= p_.pending.size(); }

 private:
  Parser<isRequest> p_;
};

}  // namespace

std::unique_ptr<MessageReader> MessageReader::ForRequest(size_t head_limit) {
  return std::make_unique<ReaderImpl<true>>(head_limit, false);
}

std::unique_ptr<MessageReader> MessageReader::ForResponse(size_t head_limit, bool head_only) {
  return std::make_unique<ReaderImpl<false>>(head_limit, head_only);
}

void CloseOnDone::Arm(const Ctx& ctx, Conn* c) {
  // Each arming gets its own flag, shared with the callback so that it outlives this object if
  // need be. `c` itself is not owned and must live until the watch is stopped.
  fired_ = std::make_shared<std::atomic<bool>>(false);
  reg_ = ctx.OnDone([c, f = fired_] {
    // Set before the close, so a thread whose read fails because of that close finds the flag set
    // when it disarms.
    f->store(true);
    c->Close();
  });
}

bool CloseOnDone::Disarm() {
  reg_.Stop();
  return !fired_ || !fired_->load();
}

// Lowers ASCII capitals after the first character: "GET" becomes "Get", while "get" stays as it
// is.
std::string OpName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

}  // namespace zek::net::detail
