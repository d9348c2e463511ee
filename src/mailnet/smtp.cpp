#include "mailnet/smtp.h"

#include <algorithm>

#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "mailnet/private.h"
#include "mailnet/smtp_client.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/files.h"
#include "secret/secret.h"
#include "workflow/scenes.h"

namespace zek::mailnet {
namespace {

// The name the client greets the server with.
constexpr std::string_view kHelloName = "localhost";

Error Code(std::string_view code, Error cause = {}) {
  if (!cause) return Error(std::string(code));
  return Error::WithCause(std::string(code), std::move(cause));
}

// The account file: the account without its password, and the password
// protected.
struct AccountFile {
  SMTPConfig Config;
  std::string Secret;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("config", &AccountFile::Config), json::F("secret", &AccountFile::Secret)};
  }
};

std::string AccountPath(const std::string& dir) { return dir + "/" + std::string(kSMTPAccountFile); }

// One RFC 5322 address written bare: no display name, no angle brackets,
// no comments or blanks around it.
bool BareAddress(std::string_view s) {
  auto addr = workflow::ParseMailbox(s);
  return addr && *addr == s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// ---------------------------------------------------------------- composing

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, unsigned char b) {
  out += '=';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0x0f];
}

// Whether a header text must be written as encoded words: it holds a byte
// other than printable ASCII and tabs.
bool NeedsEncoding(std::string_view s) {
  for (unsigned char b : s) {
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// RFC 2047 encoded words of charset UTF-8 in Q encoding, each at most 75
// characters, separated by a blank; a character is never split between
// two words (an invalid byte counts as a character of its own).
std::string EncodeWords(std::string_view s) {
  constexpr std::string_view kOpen = "=?UTF-8?q?";
  constexpr std::string_view kClose = "?=";
  constexpr size_t kMaxContent = 75 - kOpen.size() - kClose.size();
  std::string out(kOpen);
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool plain = b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
    size_t len = plain ? 1 : std::max<size_t>(text::DecodeRune(s, i).size, 1);
    size_t enc = plain ? 1 : 3 * len;
    if (used + enc > kMaxContent) {
      out += kClose;
      out += ' ';
      out += kOpen;
      used = 0;
    }
    for (size_t j = i; j < i + len; j++) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c == ' ') {
        out += '_';
      } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') {
        out += static_cast<char>(c);
      } else {
        AppendHex(out, c);
      }
    }
    used += enc;
    i += len;
  }
  out += kClose;
  return out;
}

// Quoted-printable text (RFC 2045): every line break becomes CR LF, "=" and
// bytes outside printable ASCII become "=XX", a blank or tab before a line
// break (or at the end) is encoded, and lines are cut with soft line
// breaks so that none is longer than 76 characters.
class QuotedPrintable {
 public:
  explicit QuotedPrintable(std::string& out) : out_(out) {}

  void Write(std::string_view p) {
    for (unsigned char b : p) {
      if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\n' || b == '\r') {
        Plain(b);
      } else {
        Encode(b);
      }
    }
  }

  void Close() {
    EncodeTrailingBlank();
    Flush();
  }

 private:
  static constexpr size_t kLineMax = 76;

  void Plain(unsigned char b) {
    if (b == '\n' || b == '\r') {
      // The LF of a CR LF: its line break is already written.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      cr_ = b == '\r';
      EncodeTrailingBlank();
      LineBreak();
      return;
    }
    if (line_.size() == kLineMax - 1) SoftBreak();
    line_ += static_cast<char>(b);
    cr_ = false;
  }

  void Encode(unsigned char b) {
    if (kLineMax - 1 - line_.size() < 3) SoftBreak();
    AppendHex(line_, b);
    cr_ = false;
  }

  void EncodeTrailingBlank() {
    if (line_.empty()) return;
    char last = line_.back();
    if (last == ' ' || last == '\t') {
      line_.pop_back();
      Encode(static_cast<unsigned char>(last));
    }
  }

  void SoftBreak() {
    line_ += '=';
    LineBreak();
  }

  void LineBreak() {
    line_ += "\r\n";
    Flush();
  }

  void Flush() {
    out_ += line_;
    line_.clear();
  }

  std::string& out_;
  std::string line_;
  bool cr_ = false;
};

// ---------------------------------------------------------------- sending

// TLS 1.2 or later with verification on; a CA file adds its certificates
// to the system's roots.
Result<std::shared_ptr<const net::TlsClientConfig>> TlsSettings(const SMTPConfig& c) {
  if (c.CAFile.empty()) return net::TlsClientConfig::Default();
  std::string pem = ZEK_TRY(platform::ReadFile(c.CAFile));
  auto config = net::TlsClientConfig::Make({.extra_roots = {pem}, .min_version = net::TlsVersion::k12});
  if (!config) return Fail(Code(kCodeMailCA, config.error()));
  return *config;
}

}  // namespace

Status validSMTP(const SMTPConfig& c) {
  bool mode_known = c.TLS == kTLSImplicit || c.TLS == kTLSStartTLS || c.TLS == kTLSLocal;
  std::string_view forbidden("\r\n\0", 3);
  bool clean = (c.Host + c.From + c.User).find_first_of(forbidden) == std::string::npos;
  if (!BareAddress(c.From) || !clean || c.Port < 1 || c.Port > 65535 || c.Host.empty() || !mode_known) {
    return Fail(Code(kCodeMailConfig));
  }
  if (c.TLS == kTLSLocal) {
    auto ip = net::ParseIP(c.Host);
    if (!ip || !ip->IsLoopback() || !c.User.empty() || !c.Password.empty()) return Fail(Code(kCodeMailTLSRequired));
  }
  return Ok();
}

Status ConfigureSMTP(const std::string& dir, const SMTPConfig& c) {
  ZEK_TRY(validSMTP(c));
  AccountFile f{.Config = c, .Secret = ZEK_TRY(secret::Protect(c.Password))};
  f.Config.Password.clear();
  f.Config.PasswordEnc.clear();
  return writePrivate(AccountPath(dir), json::Write(f));
}

LoadedSMTP smtpConfig(const std::string& dir) {
  auto data = platform::ReadFile(AccountPath(dir));
  if (!data) return {{}, Code(kCodeMailConfig, data.error())};
  auto f = json::Decode<AccountFile>(*data);
  if (!f) return {{}, Code(kCodeMailConfig, f.error())};
  LoadedSMTP out{.Config = std::move(f->Config)};
  out.Config.Password.clear();
  out.Config.PasswordEnc = std::move(f->Secret);
  out.Err = ErrOf(validSMTP(out.Config));
  return out;
}

LoadedSMTP SMTPAccount(const std::string& dir) {
  LoadedSMTP out = smtpConfig(dir);
  out.Config.Password.clear();
  out.Config.PasswordEnc.clear();
  return out;
}

std::string ConfigHash(const SMTPConfig& c) {
  SMTPConfig shown = c;
  shown.Password.clear();
  return workflow::ResultHash(shown);
}

Result<std::string> MailBytes(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                              std::string_view body, std::string_view message_id) {
  bool ok = message_id.size() <= kMaxMessageIDBytes && message_id.find_first_of("\r\n<>") == std::string_view::npos &&
            BareAddress(from) && !to.empty() && to.size() <= kMaxRecipients && !HasLineBreak(subject) &&
            body.size() <= kMaxBodyBytes;
  for (const auto& r : to) ok = ok && BareAddress(r);
  if (!ok) return Fail(Code(kCodeMailDraft));

  std::string out;
  out.reserve(512 + body.size() * 3 / 2);
  out += "From: ";
  out += from;
  out += "\r\nTo: ";
  out += text::Join(to, ", ");
  out += "\r\nSubject: ";
  out += NeedsEncoding(subject) ? EncodeWords(subject) : std::string(subject);
  out += "\r\nMessage-ID: <";
  out += message_id;
  out +=
      ">\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n";
  QuotedPrintable qp(out);
  qp.Write(body);
  qp.Close();
  return out;
}

SentSMTP SendSMTPChecked(const Ctx& ctx, const std::string& dir, const workflow::MailDraft& draft,
                         std::string_view message_id, std::string_view config_hash, const SendOptions& opts) {
  SentSMTP out{.Receipt = {.MessageID = std::string(message_id), .State = std::string(kSendFailed)}};
  auto fail = [&](std::string_view code, Error cause) {
    out.Err = Code(code, std::move(cause));
    return out;
  };

  LoadedSMTP account = smtpConfig(dir);
  if (account.Err) {
    out.Err = account.Err;
    return out;
  }
  const SMTPConfig& c = account.Config;
  if (!config_hash.empty() && config_hash != ConfigHash(c)) {
    return fail(kCodeMailConfig, Error("smtp: the account changed after the sending was authorised"));
  }
  auto bytes = MailBytes(c.From, draft.To, draft.Subject, draft.Body, message_id);
  if (!bytes) {
    out.Err = bytes.error();
    return out;
  }
  auto tls = TlsSettings(c);
  if (!tls) {
    out.Err = tls.error();
    return out;
  }

  // The bound closes the connection at once when it passes (or when the
  // caller cancels); the step it interrupts gives the code.
  auto [bctx, release] = WithTimeout(ctx, opts.Bound);
  auto conn = net::DialTCP(bctx, net::JoinHostPort(c.Host, std::to_string(c.Port)),
                           net::DialOptions{.timeout = opts.ConnectTimeout});
  if (!conn) return fail(kCodeMailConnect, conn.error());
  net::ConnPtr link = std::move(*conn);
  if (c.TLS == kTLSImplicit) {
    auto t = net::TlsClient(bctx, std::move(link), **tls, c.Host);
    if (!t) return fail(kCodeMailTLS, t.error());
    link = std::move(*t);
  }
  detail::SMTPClient client(bctx, std::move(link));
  if (auto s = client.Greet(); !s) return fail(kCodeMailConnect, s.error());
  if (auto s = client.Hello(kHelloName); !s) return fail(kCodeMailConnect, s.error());
  if (c.TLS == kTLSStartTLS) {
    if (!client.Extension("STARTTLS")) return fail(kCodeMailTLS, Error("smtp: the server does not offer STARTTLS"));
    if (auto s = client.StartTLS(**tls, c.Host, kHelloName); !s) return fail(kCodeMailTLS, s.error());
  }
  if (!c.User.empty()) {
    auto password = secret::Unprotect(c.PasswordEnc);
    if (!password) return fail(kCodeMailAuth, password.error());
    auto authed = client.AuthPlain(c.User, *password);
    Wipe(*password);
    if (!authed) return fail(kCodeMailAuth, authed.error());
  }
  if (auto s = client.Mail(c.From); !s) return fail(kCodeMailRejected, s.error());
  for (const auto& r : draft.To) {
    if (auto s = client.Rcpt(r); !s) return fail(kCodeMailRejected, s.error());
  }
  if (auto s = client.Data(); !s) return fail(kCodeMailRejected, s.error());
  out.Receipt.State = std::string(kSendUnknown);
  if (auto s = client.SendData(*bytes); !s) return fail(kCodeMailUnknown, s.error());
  out.Receipt.State = std::string(kSendSucceeded);
  out.Receipt.AcceptedAt = Time::Now().FormatRFC3339Nano();
  LogDropped(client.Quit(), "smtp: saying QUIT after the message was accepted");
  return out;
}

SentSMTP SendSMTP(const Ctx& ctx, const std::string& dir, const workflow::MailDraft& draft, std::string_view message_id,
                  const SendOptions& opts) {
  return SendSMTPChecked(ctx, dir, draft, message_id, "", opts);
}

}  // namespace zek::mailnet
