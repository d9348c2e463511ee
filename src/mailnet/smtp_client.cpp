/*
 * Speaks the client side of SMTP over a connection it owns. A command goes out as one line and its
 * answer is read before the next, with ReadReply collecting bytes in in_ until a whole reply is
 * there and Expect turning an unwanted code into an error. The calls follow the protocol: Greet,
 * Hello, StartTLS and AuthPlain if wanted, Mail, Rcpt per recipient, Data, SendData, Quit. Hello
 * fills ext_, which Mail reads, so it must come first.
 */
#include "mailnet/smtp_client.h"

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "net/error.h"

namespace zek::mailnet::detail {
namespace {

// Bounds of what a server may send as one reply.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 200;

Error ReplyError(const Reply& r) {
  std::string text = fmt::format("smtp: {}", r.Code);
  for (const auto& l : r.Lines) text += " " + l;
  return Error(text::ToValidUTF8(text));
}

// True when the code carries the expected one: its class for one digit,
// its first two digits for two, the code itself for three.
bool Matches(int code, int expect) {
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

}  // namespace

std::string DotStuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 32 + 5);
  bool line_start = true;
  for (char c : data) {
    if (line_start && c == '.') out += '.';
    out += c;
    // A line starts after LF; the CR before it leaves this false. ".x\r\n..\r\n" thus becomes
    // "..x\r\n...\r\n" before the closing dot is added.
    line_start = c == '\n';
  }
  if (!data.empty() && !data.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

SMTPClient::SMTPClient(const Ctx& ctx, net::ConnPtr conn) : ctx_(ctx), conn_(std::move(conn)) { Watch(); }

SMTPClient::~SMTPClient() { Close(); }

void SMTPClient::Watch() {
  conn_->SetDeadline(ctx_.Deadline());
  net::Conn* c = conn_.get();
  // The callback holds the raw connection, so the registration has to be stopped or replaced
  // before that connection goes away; StartTLS does so around its handshake.
  watch_ = ctx_.OnDone([c] { c->Close(); });
}

void SMTPClient::Close() {
  // StartTLS moves the connection away, and after a failed handshake there may be none to close.
  if (conn_) conn_->Close();
}

Result<Reply> SMTPClient::ReadReply() {
  Reply r;
  for (;;) {
    size_t nl;
    while ((nl = in_.find('\n')) == std::string::npos) {
      if (in_.size() > kMaxReplyLine) return Fail(Error("smtp: reply line too long"));
      char buf[4096];
      size_t n = ZEK_TRY(conn_->Read(buf, sizeof buf));
      if (n == 0) return Fail(net::kUnexpectedEOF);
      in_.append(buf, n);
    }
    std::string line = in_.substr(0, nl);
    // What follows the line stays in in_ for the next round, since one read may bring several
    // lines.
    in_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The check in the read loop sees only data without a line end: 4096 bytes pass it, and a
    // second read may end the line at byte 8000.
    if (line.size() > kMaxReplyLine) return Fail(Error("smtp: reply line too long"));
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool digits = line.size() >= 3 && digit(line[0]) && digit(line[1]) && digit(line[2]);
    if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail(Error("smtp: malformed reply " + text::ToValidUTF8(text::CutBytes(line, 80))));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!r.Lines.empty() && code != r.Code)
      return Fail(Error(fmt::format("smtp: reply code {} after {}", code, r.Code)));
    r.Code = code;
    r.Lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    // "250-SIZE" has more lines to come; "250 SIZE" or a bare "250" is the last.
    if (line.size() <= 3 || line[3] == ' ') return r;
    if (r.Lines.size() >= kMaxReplyLines) return Fail(Error("smtp: reply too long"));
  }
}

Status SMTPClient::WriteLine(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  return conn_->Write(out);
}

Result<Reply> SMTPClient::Expect(Result<Reply> r, int expect) {
  if (!r) return r;
  if (!Matches(r->Code, expect)) return Fail(ReplyError(*r));
  return r;
}

Result<Reply> SMTPClient::Command(std::string_view line, int expect) {
  ZEK_TRY(WriteLine(line));
  return Expect(ReadReply(), expect);
}

Status SMTPClient::Greet() {
  ZEK_TRY(Expect(ReadReply(), 220));
  return Ok();
}

Status SMTPClient::Hello(std::string_view name) {
  // Extensions learnt before STARTTLS must not outlive it, and after HELO there are none.
  ext_.clear();
  auto ehlo = Command(fmt::format("EHLO {}", name), 250);
  if (!ehlo) {
    ZEK_TRY(Command(fmt::format("HELO {}", name), 250));
    return Ok();
  }
  for (size_t i = 1; i < ehlo->Lines.size(); i++) {
    std::string_view l = ehlo->Lines[i];
    size_t sp = l.find(' ');
    std::string key = text::AsciiLower(l.substr(0, sp));
    ext_[key] = sp == std::string_view::npos ? "" : std::string(l.substr(sp + 1));
  }
  return Ok();
}

bool SMTPClient::Extension(std::string_view name) const { return ext_.contains(text::AsciiLower(name)); }

Status SMTPClient::StartTLS(const net::TlsClientConfig& config, std::string_view server_name,
                            std::string_view hello_name) {
  ZEK_TRY(Command("STARTTLS", 220));
  // Anything sent after the reply was sent before the handshake, in the
  // clear: it must not pass for an answer over TLS.
  in_.clear();
  watch_.Stop();  // the handshake watches the context itself
  auto tls = net::TlsClient(ctx_, std::move(conn_), config, server_name);
  if (!tls) return Fail(tls.error());
  conn_ = std::move(*tls);
  Watch();
  return Hello(hello_name);
}

Status SMTPClient::AuthPlain(std::string_view user, std::string_view password) {
  std::string cred;
  cred += '\0';
  cred += user;
  cred += '\0';
  cred += password;
  std::string line = "AUTH PLAIN " + Base64Encode(cred);
  Wipe(cred);
  auto r = Command(line, 235);
  // The line holds the password in base64, which anyone can decode, so it is wiped whether or not
  // the server agreed.
  Wipe(line);
  if (!r) return Fail(r.error());
  return Ok();
}

Status SMTPClient::Mail(std::string_view from) {
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  ZEK_TRY(Command(line, 250));
  return Ok();
}

Status SMTPClient::Rcpt(std::string_view to) {
  // Two digits accept 250 to 259, because a server may also answer 251 for a recipient it will
  // forward to.
  ZEK_TRY(Command(fmt::format("RCPT TO:<{}>", to), 25));
  return Ok();
}

Status SMTPClient::Data() {
  ZEK_TRY(Command("DATA", 354));
  return Ok();
}

Status SMTPClient::SendData(std::string_view data) {
  ZEK_TRY(conn_->Write(DotStuff(data)));
  ZEK_TRY(Expect(ReadReply(), 250));
  return Ok();
}

Status SMTPClient::Quit() {
  ZEK_TRY(Command("QUIT", 221));
  return Ok();
}

}  // namespace zek::mailnet::detail
