/*
 * Keeps one SMTP account in a folder and sends composed messages through it. ConfigureSMTP
 * validates an account, splits off the password, protects it and writes the file; LoadSMTPConfig
 * reads that back and validates again, so a file edited by hand is caught before it is used.
 * SendSMTPChecked loads the account afresh for each message, settles the local checks, then dials
 * and walks the session step by step. The step that fails picks the reason code, and the receipt's
 * state records how far the server had got.
 */
#include "mailnet/smtp.h"

#include "base/codec.h"
#include "base/log.h"
#include "base/mailbox.h"
#include "base/time.h"
#include "mailnet/smtp_client.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/files.h"
#include "route/private.h"
#include "secret/secret.h"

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
  // PasswordEnc is left out of the account's JSON, so the protected password travels in a field of
  // its own.
  SMTPConfig Config;
  std::string Secret;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("config", &AccountFile::Config), json::F("secret", &AccountFile::Secret)};
  }
};

std::string AccountPath(const std::string& dir) { return dir + "/" + std::string(kSMTPAccountFile); }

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

Status ValidSMTP(const SMTPConfig& c) {
  bool mode_known = c.TLS == kTLSImplicit || c.TLS == kTLSStartTLS || c.TLS == kTLSLocal;
  // The length is given because a view made from the bare literal would end before the NUL and not
  // look for it.
  std::string_view forbidden("\r\n\0", 3);
  bool clean = (c.Host + c.From + c.User).find_first_of(forbidden) == std::string::npos;
  if (!IsBareAddress(c.From) || !clean || c.Port < 1 || c.Port > 65535 || c.Host.empty() || !mode_known) {
    return Fail(Code(kCodeMailConfig));
  }
  // Checked last, so an account that breaks the general rules too gets the general code: host
  // "localhost" with sender "x" gives P2_MAIL_CONFIG.
  if (c.TLS == kTLSLocal) {
    auto ip = net::ParseIP(c.Host);
    if (!ip || !ip->IsLoopback() || !c.User.empty() || !c.Password.empty()) return Fail(Code(kCodeMailTLSRequired));
  }
  return Ok();
}

Status ConfigureSMTP(const std::string& dir, const SMTPConfig& c) {
  ZEK_TRY(ValidSMTP(c));
  AccountFile f{.Config = c, .Secret = ZEK_TRY(secret::Protect(c.Password))};
  // Protect has read the plain password from c by now; the copy in f must lose it before the JSON
  // is written, because the password field is part of that JSON.
  f.Config.Password.clear();
  f.Config.PasswordEnc.clear();
  return route::WritePrivate(AccountPath(dir), json::Write(f));
}

LoadedSMTP LoadSMTPConfig(const std::string& dir) {
  auto data = platform::ReadFile(AccountPath(dir));
  if (!data) return {{}, Code(kCodeMailConfig, data.error())};
  auto f = json::Decode<AccountFile>(*data);
  if (!f) return {{}, Code(kCodeMailConfig, f.error())};
  LoadedSMTP out{.Config = std::move(f->Config)};
  out.Config.Password.clear();
  out.Config.PasswordEnc = std::move(f->Secret);
  out.Err = ErrOf(ValidSMTP(out.Config));
  return out;
}

LoadedSMTP SMTPAccount(const std::string& dir) {
  LoadedSMTP out = LoadSMTPConfig(dir);
  out.Config.Password.clear();
  out.Config.PasswordEnc.clear();
  return out;
}

std::string ConfigHash(const SMTPConfig& c) {
  SMTPConfig shown = c;
  // Stored accounts have no plain password, so blanking it here gives an account the same hash
  // before and after storing.
  shown.Password.clear();
  return Sha256Hex(json::Write(shown));
}

SentSMTP SendSMTPChecked(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& to,
                         const ComposeFunc& compose, std::string_view message_id, std::string_view config_hash,
                         const SendOptions& opts) {
  // Every return before the server accepts DATA hands this state back unchanged.
  SentSMTP out{.Receipt = {.MessageID = std::string(message_id), .State = std::string(kSendFailed)}};
  auto fail = [&](std::string_view code, Error cause) {
    out.Err = Code(code, std::move(cause));
    return out;
  };

  LoadedSMTP account = LoadSMTPConfig(dir);
  if (account.Err) {
    out.Err = account.Err;
    return out;
  }
  const SMTPConfig& c = account.Config;
  if (!config_hash.empty() && config_hash != ConfigHash(c)) {
    return fail(kCodeMailConfig, Error("smtp: the account changed after the sending was authorised"));
  }
  // Composed before dialling: a draft that is refused costs no connection, and compose sees the
  // sender of the very account that is used below.
  auto bytes = compose(c.From);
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
    // Going on in the clear would expose the password and the message, so a missing offer ends the
    // sending here, ahead of AUTH and MAIL.
    if (!client.Extension("STARTTLS")) return fail(kCodeMailTLS, Error("smtp: the server does not offer STARTTLS"));
    if (auto s = client.StartTLS(**tls, c.Host, kHelloName); !s) return fail(kCodeMailTLS, s.error());
  }
  if (!c.User.empty()) {
    auto password = secret::Unprotect(c.PasswordEnc);
    if (!password) return fail(kCodeMailAuth, password.error());
    auto authed = client.AuthPlain(c.User, *password);
    // Wiped before the result is looked at, so the failing path clears it as well.
    Wipe(*password);
    if (!authed) return fail(kCodeMailAuth, authed.error());
  }
  if (auto s = client.Mail(c.From); !s) return fail(kCodeMailRejected, s.error());
  for (const auto& r : to) {
    if (auto s = client.Rcpt(r); !s) return fail(kCodeMailRejected, s.error());
  }
  if (auto s = client.Data(); !s) return fail(kCodeMailRejected, s.error());
  // Set before the first byte of the message goes out: from here a lost connection cannot tell
  // whether the server took it, and a blind retry could deliver it twice.
  out.Receipt.State = std::string(kSendUnknown);
  if (auto s = client.SendData(*bytes); !s) return fail(kCodeMailUnknown, s.error());
  out.Receipt.State = std::string(kSendSucceeded);
  out.Receipt.AcceptedAt = Time::Now().FormatRFC3339Nano();
  // The message is already accepted, so a failing QUIT is logged and leaves the result alone.
  LogDropped(client.Quit(), "smtp: saying QUIT after the message was accepted");
  return out;
}

SentSMTP SendSMTP(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& to,
                  const ComposeFunc& compose, std::string_view message_id, const SendOptions& opts) {
  return SendSMTPChecked(ctx, dir, to, compose, message_id, "", opts);
}

}  // namespace zek::mailnet
