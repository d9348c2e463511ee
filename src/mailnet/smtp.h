// The workbench's mail account and its sending over SMTP: the account is
// validated and kept in the mail folder with its password protected, and
// message bytes the caller composed are sent straight to the configured
// server (never through the secure network or a proxy) with a receipt
// saying whether the server certainly did not take the message, may have
// taken it, or accepted it.
//
// The functions work on the mail folder alone and hold no lock: any number
// of sendings may run at once, each on its own connection. Errors are bare
// reason codes ("P2_MAIL_TLS") with the underlying failure as their cause;
// reading the CA file, protecting the password and writing the account
// file fail with their own texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace zek::mailnet {

// Reason codes.
inline constexpr std::string_view kCodeMailConfig = "P2_MAIL_CONFIG";             // account invalid, missing or changed
inline constexpr std::string_view kCodeMailTLSRequired = "P2_MAIL_TLS_REQUIRED";  // "local" off loopback or with a user
inline constexpr std::string_view kCodeMailCA = "P2_MAIL_CA";                     // the CA file holds no certificate
inline constexpr std::string_view kCodeMailConnect = "P2_MAIL_CONNECT";           // connection or greeting failed
inline constexpr std::string_view kCodeMailTLS = "P2_MAIL_TLS";                   // handshake or STARTTLS failed
inline constexpr std::string_view kCodeMailAuth = "P2_MAIL_AUTH";                 // password unreadable or refused
inline constexpr std::string_view kCodeMailRejected = "P2_MAIL_REJECTED";         // sender, recipient or DATA refused
inline constexpr std::string_view kCodeMailUnknown = "P2_MAIL_UNKNOWN";           // failed after DATA was accepted

// TLS modes of an account.
inline constexpr std::string_view kTLSImplicit = "tls";       // TLS from the first byte
inline constexpr std::string_view kTLSStartTLS = "starttls";  // upgraded with STARTTLS
inline constexpr std::string_view kTLSLocal = "local";        // no TLS: loopback only, no credentials

// Receipt states.
inline constexpr std::string_view kSendFailed = "failed";        // certainly not handed over
inline constexpr std::string_view kSendUnknown = "unknown";      // the server may have taken it
inline constexpr std::string_view kSendSucceeded = "succeeded";  // the server accepted it

// The account file in the mail folder.
inline constexpr std::string_view kSMTPAccountFile = "smtp-account.json";

// The SMTP account. Password is plain text only on the way in; it is empty
// whenever an account is stored or handed out. PasswordEnc, the protected
// password of a loaded account, never appears in JSON.
struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string TLS;
  std::string From;
  std::string User;      // empty: no authentication
  std::string Password;  // plain
  std::string CAFile;    // PEM of extra trusted roots; empty for none
  std::string PasswordEnc;
  bool operator==(const SMTPConfig&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("host", &SMTPConfig::Host),    json::F("port", &SMTPConfig::Port),
                      json::F("tls", &SMTPConfig::TLS),      json::F("from", &SMTPConfig::From),
                      json::F("user", &SMTPConfig::User),    json::F("password", &SMTPConfig::Password),
                      json::F("caFile", &SMTPConfig::CAFile)};
  }
};

// The outcome of one sending. AcceptedAt is UTC RFC 3339 with the
// fraction's trailing zeros dropped, set only when the state is "succeeded".
struct SMTPReceipt {
  std::string MessageID;  // without angle brackets
  std::string State;
  std::string AcceptedAt;
  bool operator==(const SMTPReceipt&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("messageId", &SMTPReceipt::MessageID), json::F("state", &SMTPReceipt::State),
                      json::F("acceptedAt", &SMTPReceipt::AcceptedAt)};
  }
};

// An account with the error of loading or validating it; the account comes
// back even when it is invalid.
struct LoadedSMTP {
  SMTPConfig Config;
  Error Err;
};

// A receipt with the error of the sending; the receipt comes back with
// every outcome.
struct SentSMTP {
  SMTPReceipt Receipt;
  Error Err;
};

// Limits of one sending.
struct SendOptions {
  Duration Bound = std::chrono::seconds(45);           // the whole sending, from the dial on
  Duration ConnectTimeout = std::chrono::seconds(10);  // the TCP connection
};

// Checks an account with its plain password: "P2_MAIL_CONFIG" for a sender
// that is not one bare address, CR, LF or NUL in host, sender or user, a
// port outside 1-65535, an empty host or an unknown mode;
// "P2_MAIL_TLS_REQUIRED" for mode "local" with a host that is not a
// loopback IP literal, or with a user or password. The CA file is not
// looked at.
Status ValidSMTP(const SMTPConfig& c);

// Validates the account, protects its password and writes the account file
// in `dir` (0600, in a folder created 0700), replacing any stored account
// whole.
Status ConfigureSMTP(const std::string& dir, const SMTPConfig& c);

// The stored account with its protected password in PasswordEnc (Password
// empty), validated; a missing, unreadable or undecodable file gives an
// empty account and "P2_MAIL_CONFIG".
LoadedSMTP LoadSMTPConfig(const std::string& dir);

// As LoadSMTPConfig, with both password fields blanked, for showing.
LoadedSMTP SMTPAccount(const std::string& dir);

// The hash that ties an authorised sending to the account: the lower-case
// hex SHA-256 of the account's canonical JSON with the password empty.
std::string ConfigHash(const SMTPConfig& c);

// Composes the message bytes for the account's sender address: CR LF line
// ends, the sender in From; its error ends the sending as it is.
using ComposeFunc = std::function<Result<std::string>(std::string_view from)>;

// Sends the message that `compose` makes from the stored account to the
// recipients, with the given message id on the receipt. A non-empty
// config_hash must equal ConfigHash of the stored account ("P2_MAIL_CONFIG"
// otherwise: the account changed since the sending was authorised); the
// message is composed after that check. The receipt's state is "failed"
// until the server accepts DATA, "unknown" until it acknowledges the end of
// the data, then "succeeded".
SentSMTP SendSMTPChecked(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& to,
                         const ComposeFunc& compose, std::string_view message_id, std::string_view config_hash,
                         const SendOptions& opts = {});

// SendSMTPChecked without a configuration hash.
SentSMTP SendSMTP(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& to,
                  const ComposeFunc& compose, std::string_view message_id, const SendOptions& opts = {});

}  // namespace zek::mailnet
