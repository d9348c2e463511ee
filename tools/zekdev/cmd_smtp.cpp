// zekdev smtp: the workbench's mail account in a mail folder, composing a
// draft into message bytes (as the workbench does), and sending it.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "mailnet/smtp.h"
#include "workflow/mail.h"
#include "workflow/workflow.h"
#include "zekdev.h"

namespace {

using namespace zek;

// Splits at commas and drops empty pieces: "a,,b," gives a and b, and an empty list gives no
// recipients. Nothing is trimmed here.
std::vector<std::string> Recipients(const std::string& list) {
  std::vector<std::string> out;
  for (auto& r : text::Split(list, ",")) {
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

// A failure as its code and, when there is one, the error beneath it.
struct Failure {
  std::string Code, Detail;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("code", &Failure::Code, json::kOmitEmpty),
                      json::F("detail", &Failure::Detail, json::kOmitEmpty)};
  }
};

// Account passes its error here whether or not it is set, so both texts may be empty; kOmitEmpty
// then keeps them out of the JSON.
Failure FailureOf(const Error& err) { return {err.Text(), err.Cause().Text()}; }

// The account as JSON on stdin; the password from the named environment
// variable, so that it never appears on a command line.
int Configure(zekdev::Args& a) {
  auto c = json::Decode<mailnet::SMTPConfig>(zekdev::ReadStdin());
  if (!c) return zekdev::Fail("account JSON: " + c.error().Text());
  // The variable replaces a password given in the JSON; without the option the JSON's own is kept.
  // Only an unset variable is refused, not one set to an empty string.
  if (auto name = a.Get("password-env")) {
    const char* v = std::getenv(name->c_str());
    if (v == nullptr) return zekdev::Fail("environment variable " + *name + " is not set");
    c->Password = v;
  }
  std::string dir = a.Require("dir");
  auto st = mailnet::ConfigureSMTP(dir, *c);
  // Wiped before the result is looked at, so the failing path clears this copy as well as the
  // succeeding one.
  Wipe(c->Password);
  if (!st) {
    zekdev::PrintLine(json::Write(FailureOf(st.error())));
    return 1;
  }
  std::string saved = dir + "/" + std::string(mailnet::kSMTPAccountFile);
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"saved", saved}}));
  return 0;
}

struct AccountLine {
  mailnet::SMTPConfig Account;
  std::string Hash;
  Failure Error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("account", &AccountLine::Account), json::F("hash", &AccountLine::Hash),
                      json::F("error", &AccountLine::Error)};
  }
};

int Account(zekdev::Args& a) {
  auto loaded = mailnet::SMTPAccount(a.Require("dir"));
  // One line is printed for a failed load too, with whatever configuration came back; the exit
  // status tells the two apart.
  zekdev::PrintLine(json::Write(AccountLine{loaded.Config, mailnet::ConfigHash(loaded.Config), FailureOf(loaded.Err)}));
  return loaded.Err ? 1 : 0;
}

int Bytes(zekdev::Args& a) {
  std::string body = zekdev::ReadStdin();
  auto bytes =
      workflow::MailBytes(a.Require("from"), Recipients(a.Require("to")), a.Get("subject", ""), body, a.Require("id"));
  if (!bytes) return zekdev::Fail(bytes.error().Text());
  std::string out = a.Require("out");
  // Binary mode keeps the line endings as composed, so the file matches the hash printed below,
  // which is taken from the bytes in memory.
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *bytes;
  // Closing flushes what is still buffered, and a failure there marks the stream. The single check
  // after it therefore covers opening, writing and closing.
  f.close();
  if (!f) return zekdev::Fail("cannot write " + out);
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"out", out}, {"sha256", Sha256Hex(*bytes)}}));
  return 0;
}

struct SendLine {
  mailnet::SMTPReceipt Receipt;
  std::string Code, Detail;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("receipt", &SendLine::Receipt), json::F("code", &SendLine::Code, json::kOmitEmpty),
                      json::F("detail", &SendLine::Detail, json::kOmitEmpty)};
  }
};

int Send(zekdev::Args& a) {
  workflow::MailDraft draft;
  draft.To = Recipients(a.Require("to"));
  draft.Subject = a.Get("subject", "");
  draft.Body = zekdev::ReadStdin();
  mailnet::SendOptions opts;
  // The default is the bound SendOptions starts with, so leaving out --bound changes nothing.
  auto bound = a.GetDuration("bound", opts.Bound);
  if (!bound) return zekdev::Fail(bound.error().Text());
  opts.Bound = *bound;
  std::string id = a.Require("id");
  // The sender address arrives as an argument, so the message can only be composed once the callee
  // supplies it. The draft and the id are captured by reference and must outlive every call.
  auto compose = [&](std::string_view from) {
    return workflow::MailBytes(from, draft.To, draft.Subject, draft.Body, id);
  };
  // The same id goes into the composed message and to the sending call, so the two cannot differ.
  auto sent = mailnet::SendSMTPChecked(Ctx(), a.Require("dir"), draft.To, compose, id, a.Get("config-hash", ""), opts);
  // The receipt is printed after a failure as well, beside the code and detail.
  zekdev::PrintLine(json::Write(SendLine{sent.Receipt, sent.Err.Text(), sent.Err.Cause().Text()}));
  return sent.Err ? 1 : 0;
}

ZEKDEV_COMMAND("smtp configure", "--dir D [--password-env NAME] < account.json", Configure);
ZEKDEV_COMMAND("smtp account", "--dir D", Account);
ZEKDEV_COMMAND("smtp bytes", "--from A --to B[,C] --subject S --id ID --out FILE < body", Bytes);
ZEKDEV_COMMAND("smtp send", "--dir D --to B[,C] --subject S --id ID [--config-hash H] [--bound 45s] < body", Send);

}  // namespace
