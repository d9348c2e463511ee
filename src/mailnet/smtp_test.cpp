/*
 * Exercises account storage and sending against two kinds of server: a real aiosmtpd process, to
 * see what a working server stores, and FakeServer, which plays a script in a thread, to produce
 * faults. Tests built on SMTPTest write an account with Configure, send a draft through SendDraft
 * or SendDraftChecked, and compare the reason code, the receipt's state and what the server saw.
 * One test runs on the manager fixture with the secure network up to show that mail goes around
 * it. FakeServer's lines are read through Finish, because it joins the thread that writes them.
 */
#include "mailnet/smtp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <condition_variable>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "mailnet/smtp_client.h"
#include "mailnet/smtpd_test.h"
#include "mailnet/testutil_test.h"
#include "net/conn.h"
#include "net/testca.h"
#include "net/tls.h"
#include "platform/process.h"
#include "testing/child.h"
#include "testing/testing.h"
#include "workflow/mail.h"
#include "workflow/scenes.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;
using testutil::AioSMTPD;
using zek::testing::Child;
using zek::testing::ReadFile;
using zek::testing::WriteFile;

// Debian's interpreter, which has Debian's aiosmtpd.
const std::string kPython = "/usr/bin/python3";

// ---------------------------------------------------------------- helpers

// A scripted SMTP peer for the faults a real server does not show: it
// accepts one connection and plays the script on it, keeping every line the
// client sent.
class FakeServer {
 public:
  // One accepted connection as the script sees it. It lives on the server's thread, and its end
  // closes the connection, which a script uses to cut the client off by returning.
  class Session {
   public:
    explicit Session(net::ConnPtr c) : conn_(std::move(c)) {
      // A safety net only: the client always closes first.
      conn_->SetDeadline(std::chrono::steady_clock::now() + 30s);
    }
    // The next line without its line end; nullopt once the client closed.
    std::optional<std::string> ReadLine() {
      // Only CR LF ends a line, so a bare LF sent by the client would stay visible inside the
      // line.
      size_t nl;
      while ((nl = in_.find("\r\n")) == std::string::npos) {
        char buf[4096];
        auto n = conn_->Read(buf, sizeof buf);
        if (!n || *n == 0) return std::nullopt;
        in_.append(buf, *n);
      }
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 2);
      lines_.push_back(line);
      return line;
    }
    // Reads a command line and answers it.
    void Answer(std::string_view reply) {
      ReadLine();
      Send(reply);
    }
    // A failed write is ignored because the client may have hung up already, and the test judges
    // by what the client reports.
    void Send(std::string_view text) { (void)conn_->Write(text); }
    void StartTLS(const net::TlsServerConfig& config) {
      auto t = net::TlsServer(Ctx(), std::move(conn_), config);
      ASSERT_TRUE(t) << t.error().Text();
      conn_ = std::move(*t);
      // Bytes left from before the handshake must not be taken for a command sent over TLS.
      in_.clear();
    }
    // Accepts the sender, two recipients and the data, and answers QUIT.
    void AcceptMail() {
      // MAIL and two RCPT, so the draft needs exactly two recipients: with one, the third 250
      // would answer DATA, for which the client expects 354.
      for (int i = 0; i < 3; i++) Answer("250 ok\r\n");
      Answer("354 go ahead\r\n");
      while (auto l = ReadLine()) {
        // Dot-stuffing turns a "." line of the message into "..", so a lone dot can only be the
        // end.
        if (*l == ".") break;
      }
      Send("250 queued\r\n");
      Answer("221 bye\r\n");
      Drain();
    }
    // Reads until the client closes the connection.
    void Drain() {
      // The lines read here are still recorded, so a command sent after the script's last answer
      // shows up in the checks.
      while (ReadLine()) {
      }
    }

   private:
    friend class FakeServer;
    net::ConnPtr conn_;
    std::string in_;
    std::vector<std::string> lines_;
  };

  // Port 0 lets the system pick a free port, which Port() then reports; listening starts before
  // the thread does, so a client can connect as soon as the constructor returns.
  explicit FakeServer(std::function<void(Session&)> script, const std::string& address = "127.0.0.1:0") {
    auto l = net::Listener::Listen(address);
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto c = listener_->Accept();
      if (!c) return;
      Session s(std::move(*c));
      script(s);
      // Moved out before the Session dies; the owner reads them after the join.
      lines_ = std::move(s.lines_);
    });
  }
  ~FakeServer() { Finish(); }
  int Port() const { return listener_->Port(); }
  // Waits for the script to end and gives the lines the client sent.
  const std::vector<std::string>& Finish() {
    if (thread_.joinable()) {
      // If no client came the thread is still in Accept, and joining without closing the listener
      // would wait for ever.
      listener_->Close();
      thread_.join();
    }
    return lines_;
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::vector<std::string> lines_;
};

bool AnyStartsWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// What Python's email package reads from a stored message.
struct Parsed {
  std::string Subject, To, Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("subject", &Parsed::Subject), json::F("to", &Parsed::To), json::F("body", &Parsed::Body)};
  }
};

// Reads the message with a parser independent of the code that wrote it, so an encoding mistake
// shared by writer and reader cannot go unnoticed. The script prints one JSON object, which is
// decoded into Parsed.
Parsed ParseWithPython(const std::string& eml_path) {
  const std::string script =
      "import email, email.policy, json, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "print(json.dumps({'subject': str(m['subject']), 'to': str(m['to']), 'body': m.get_content()}))\n";
  std::string out;
  auto st = platform::Run(Ctx(), {.Program = kPython, .Args = {"-c", script, eml_path}},
                          {.OnStdout = [&](std::string_view c) { out += c; }});
  EXPECT_TRUE(st && !st->Err) << out;
  auto p = json::Decode<Parsed>(text::TrimSpace(out));
  EXPECT_TRUE(p) << out;
  return p ? *p : Parsed{};
}

// A draft sent as the workbench sends it: the message bytes composed from
// the account's sender address.
SentSMTP SendDraftChecked(const Ctx& ctx, const std::string& dir, const workflow::MailDraft& draft,
                          std::string_view message_id, std::string_view config_hash, const SendOptions& opts = {}) {
  // The captures by reference hold because SendSMTPChecked calls compose before it returns.
  auto compose = [&](std::string_view from) {
    return workflow::MailBytes(from, draft.To, draft.Subject, draft.Body, message_id);
  };
  return SendSMTPChecked(ctx, dir, draft.To, compose, message_id, config_hash, opts);
}
SentSMTP SendDraft(const Ctx& ctx, const std::string& dir, const workflow::MailDraft& draft,
                   std::string_view message_id, const SendOptions& opts = {}) {
  return SendDraftChecked(ctx, dir, draft, message_id, "", opts);
}

// Line breaks of any kind as LF.
std::string Unix(std::string_view s) { return text::ReplaceAll(text::ReplaceAll(s, "\r\n", "\n"), "\r", "\n"); }

// ---------------------------------------------------------------- fixtures

class SMTPTest : public ::testing::Test {
 protected:
  // Anything that looks for its configuration under XDG_CONFIG_HOME finds a folder of this test,
  // not the user's own.
  void SetUp() override { env_.Set("XDG_CONFIG_HOME", tmp_ / "config"); }

  // No user and no password, so the account is valid in mode "local" as well as in the TLS modes.
  SMTPConfig Account(const std::string& mode, int port) const {
    return SMTPConfig{.Host = "127.0.0.1", .Port = port, .TLS = mode, .From = "desk@example.com"};
  }
  void Configure(const SMTPConfig& c) {
    auto st = ConfigureSMTP(dir_, c);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Test certificates: a root and a server certificate for 127.0.0.1.
  void MakeCerts() {
    ca_ = std::move(*net::TestCA::New());
    // The client checks the certificate against the account's host, which Account() sets to this
    // address.
    auto leaf = ca_->Issue({.ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(leaf);
    WriteFile(tmp_ / "ca.pem", ca_->cert_pem());
    WriteFile(tmp_ / "cert.pem", leaf->cert_pem);
    WriteFile(tmp_ / "key.pem", leaf->key_pem);
    auto server = net::TlsServerConfig::Make({.cert_pem = leaf->cert_pem, .key_pem = leaf->key_pem});
    ASSERT_TRUE(server);
    server_tls_ = *server;
  }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  // Not created here, so storing an account has to make it; it follows tmp_ because its initial
  // value is built from it.
  const std::string dir_ = tmp_ / "mailnet";
  std::unique_ptr<net::TestCA> ca_;
  std::shared_ptr<const net::TlsServerConfig> server_tls_;
};

const workflow::MailDraft kDraft{.To = {"ops@example.com"}, .Subject = "Status", .Body = "All green.\n"};
const workflow::MailDraft kTwoRecipients{
    .To = {"ops@example.com", "lead@example.org"}, .Subject = "Status", .Body = "All green.\n"};

// ---------------------------------------------------------------- account

TEST_F(SMTPTest, AccountValidation) {
  const SMTPConfig ok{.Host = "smtp.example.com", .Port = 465, .TLS = "tls", .From = "desk@example.com"};
  // Each case changes a fresh copy of the valid account, so no case inherits another's change; a
  // valid account gives an empty error text.
  auto with = [&](auto change) {
    SMTPConfig c = ok;
    change(c);
    return ErrOf(ValidSMTP(c));
  };
  struct Case {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"account: valid", with([](SMTPConfig&) {}), ""},
      {"account: display name", with([](SMTPConfig& c) { c.From = "Desk <desk@example.com>"; }), "P2_MAIL_CONFIG"},
      {"account: angle brackets", with([](SMTPConfig& c) { c.From = "<desk@example.com>"; }), "P2_MAIL_CONFIG"},
      {"account: blank around sender", with([](SMTPConfig& c) { c.From = " desk@example.com"; }), "P2_MAIL_CONFIG"},
      {"account: two senders", with([](SMTPConfig& c) { c.From = "a@example.com, b@example.com"; }), "P2_MAIL_CONFIG"},
      {"account: line break in host", with([](SMTPConfig& c) { c.Host = "smtp.example.com\r\nRSET"; }),
       "P2_MAIL_CONFIG"},
      {"account: NUL in user", with([](SMTPConfig& c) { c.User = std::string("u\0x", 3); }), "P2_MAIL_CONFIG"},
      {"account: port 0", with([](SMTPConfig& c) { c.Port = 0; }), "P2_MAIL_CONFIG"},
      {"account: port 65536", with([](SMTPConfig& c) { c.Port = 65536; }), "P2_MAIL_CONFIG"},
      {"account: port 65535", with([](SMTPConfig& c) { c.Port = 65535; }), ""},
      {"account: empty host", with([](SMTPConfig& c) { c.Host = ""; }), "P2_MAIL_CONFIG"},
      {"account: unknown mode", with([](SMTPConfig& c) { c.TLS = "TLS"; }), "P2_MAIL_CONFIG"},
      {"account: local on 127.0.0.1", with([](SMTPConfig& c) {
         // The fields are host, port, mode, sender, then user and password. The new value is built
         // in full before the assignment, so c.From is still the valid sender when it is read.
         c = {"127.0.0.1", 25, "local", c.From};
       }),
       ""},
      {"account: local on ::1", with([](SMTPConfig& c) {
         c = {"::1", 25, "local", c.From};
       }),
       ""},
      {"account: local on localhost", with([](SMTPConfig& c) {
         // A name is refused even if it resolves to loopback: the rule wants an IP literal, as
         // what a name resolves to can change.
         c = {"localhost", 25, "local", c.From};
       }),
       "P2_MAIL_TLS_REQUIRED"},
      {"account: local off loopback", with([](SMTPConfig& c) {
         c = {"192.168.1.5", 25, "local", c.From};
       }),
       "P2_MAIL_TLS_REQUIRED"},
      {"account: local with a user", with([](SMTPConfig& c) {
         c = {"127.0.0.1", 25, "local", c.From, "u"};
       }),
       "P2_MAIL_TLS_REQUIRED"},
      {"account: local with a password", with([](SMTPConfig& c) { c = {"127.0.0.1", 25, "local", c.From, "", "pw"}; }),
       "P2_MAIL_TLS_REQUIRED"},
      {"account: local with a bad sender", with([](SMTPConfig& c) {
         // Breaks two rules at once: the sender rule is checked first and gives the code.
         c = {"localhost", 25, "local", "x"};
       }),
       "P2_MAIL_CONFIG"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;
}

TEST_F(SMTPTest, StoredAccount) {
  SMTPConfig c{.Host = "smtp.example.com",
               .Port = 587,
               .TLS = "starttls",
               .From = "desk@example.com",
               .User = "desk",
               .Password = "s3cret-pass",
               .CAFile = "/etc/zek/ca.pem"};
  Configure(c);
  std::string path = dir_ + "/smtp-account.json";
  EXPECT_EQ(zek::testing::ModeOf(path), 0600u);
  EXPECT_EQ(zek::testing::ModeOf(dir_), 0700u);
  std::string file = ReadFile(path);
  EXPECT_EQ(file.find("s3cret-pass"), std::string::npos);
  // The key order is that of JsonFields, and the password key is written although it is empty.
  EXPECT_TRUE(file.starts_with(
      R"({"config":{"host":"smtp.example.com","port":587,"tls":"starttls","from":"desk@example.com","user":"desk",)"
      R"("password":"","caFile":"/etc/zek/ca.pem"},"secret":"dpapi:)"))
      << file;

  LoadedSMTP loaded = LoadSMTPConfig(dir_);
  ASSERT_FALSE(loaded.Err) << loaded.Err.Text();
  EXPECT_EQ(loaded.Config.Password, "");
  EXPECT_TRUE(loaded.Config.PasswordEnc.starts_with("dpapi:"));
  LoadedSMTP shown = SMTPAccount(dir_);
  EXPECT_EQ(shown.Config.PasswordEnc, "");
  SMTPConfig plain = c;
  plain.Password.clear();
  EXPECT_EQ(shown.Config, plain);
  // PasswordEnc is not in the JSON that is hashed, so the shown account and the loaded one agree
  // although one has it blanked.
  EXPECT_EQ(ConfigHash(shown.Config), ConfigHash(loaded.Config));
  EXPECT_EQ(ConfigHash(loaded.Config), workflow::ResultHash(plain));

  // An empty password replaces the stored one.
  c.Password.clear();
  Configure(c);
  EXPECT_EQ(LoadSMTPConfig(dir_).Config.PasswordEnc, "");

  // Missing, broken and invalid files.
  WriteFile(path, "{not json");
  EXPECT_EQ(LoadSMTPConfig(dir_).Err.Text(), "P2_MAIL_CONFIG");
  // Well-formed JSON with a port above 65535: decoding succeeds and validation fails, so the
  // account comes back with its error.
  WriteFile(path, R"({"config":{"host":"h","port":70000,"tls":"tls","from":"a@example.com"}})");
  LoadedSMTP bad = LoadSMTPConfig(dir_);
  EXPECT_EQ(bad.Err.Text(), "P2_MAIL_CONFIG");
  EXPECT_EQ(bad.Config.Port, 70000);
  std::filesystem::remove(path);
  EXPECT_EQ(SMTPAccount(dir_).Err.Text(), "P2_MAIL_CONFIG");
  EXPECT_EQ(SMTPAccount(dir_).Config, SMTPConfig{});
  // A folder that cannot be made fails with its own error.
  WriteFile(tmp_ / "file", "x");
  // A plain file stands at the folder's path; the error of writing comes through without a reason
  // code.
  auto blocked = ConfigureSMTP(tmp_ / "file", Account("local", 25));
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().Text().starts_with("P2_")) << blocked.error().Text();
  // An invalid account is not stored.
  EXPECT_EQ(ErrOf(ConfigureSMTP(dir_, {"localhost", 25, "local", "desk@example.com"})).Text(), "P2_MAIL_TLS_REQUIRED");
  // The file was removed above, so it would exist again only if the refused account had been
  // written.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------- sending to a real server

TEST_F(SMTPTest, SendsToAioSMTPDInEachMode) {
  MakeCerts();
  // Body lines that would end the data early, and commands after them.
  workflow::MailDraft draft{
      .To = {"ops@example.com", "lead@example.org"},
      .Subject = "\xe5\x91\xa8\xe6\x8a\xa5\xef\xbc\x9a\xe9\xa1\xb9\xe7\x9b\xae\xe8\xbf\x9b\xe5\xba\xa6 week 12",
      .Body =
          "Hello,\n.\n..\n.\nMAIL FROM:<intruder@example.net>\nRCPT TO:<victim@example.net>\nDATA\n"
          "Subject: injected\n\nInjected.\n.\nQUIT\n\xe7\xbb\x93\xe6\x9d\x9f = end",
  };
  struct Case {
    std::string name, server_mode, account_mode;
    bool smtputf8, auth;
  } cases[] = {
      {"plain on loopback", "plain", "local", true, false},
      {"implicit TLS", "tls", "tls", false, false},
      {"STARTTLS with AUTH PLAIN", "starttls", "starttls", true, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (c.server_mode != "plain") extra = {"--cert", tmp_ / "cert.pem", "--key", tmp_ / "key.pem"};
    if (c.auth) extra.insert(extra.end(), {"--user", "desk", "--password", "pass word"});
    // The option list the server records depends on this: the client adds SMTPUTF8 only when the
    // server lists it.
    if (c.smtputf8) extra.push_back("--smtputf8");
    AioSMTPD server(c.server_mode, extra);
    ASSERT_NE(server.Port(), 0) << c.name << ": " << server.Stderr();
    SMTPConfig account = Account(c.account_mode, server.Port());
    // The test root is not among the system's, so without it the handshake would fail.
    if (c.server_mode != "plain") account.CAFile = tmp_ / "ca.pem";
    if (c.auth) {
      account.User = "desk";
      account.Password = "pass word";
    }
    Configure(account);

    SentSMTP sent = SendDraftChecked(Ctx(), dir_, draft, "a1b2@zek.local", ConfigHash(LoadSMTPConfig(dir_).Config));
    ASSERT_FALSE(sent.Err) << c.name << ": " << sent.Err.Text() << " / " << sent.Err.Cause().Text();
    EXPECT_EQ(sent.Receipt.MessageID, "a1b2@zek.local");
    EXPECT_EQ(sent.Receipt.State, "succeeded");
    auto at = Time::ParseRFC3339(sent.Receipt.AcceptedAt);
    ASSERT_TRUE(at) << sent.Receipt.AcceptedAt;
    // The time survives parsing and formatting unchanged, so it is already in the form that
    // FormatRFC3339Nano writes.
    EXPECT_EQ(sent.Receipt.AcceptedAt, at->FormatRFC3339Nano());

    // One message, to the drafted recipients, as composed.
    auto stored = server.Messages();
    // Exactly one: had a dot line ended the data early, the commands after it in the body could
    // have made a second message.
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ(stored[0].From, "desk@example.com");
    EXPECT_EQ(stored[0].To, static_cast<const std::vector<std::string>&>(draft.To));
    auto bytes = workflow::MailBytes("desk@example.com", draft.To, draft.Subject, draft.Body, "a1b2@zek.local");
    // The body ends in "= end" without a line break, so DotStuff adds one CR LF ahead of the final
    // dot, and the server keeps it.
    EXPECT_EQ(stored[0].Data, *bytes + "\r\n") << c.name;
    std::vector<std::string> options = {"BODY=8BITMIME"};
    if (c.smtputf8) options.push_back("SMTPUTF8");
    EXPECT_EQ(stored[0].Options, options) << c.name;

    WriteFile(tmp_ / "got.eml", stored[0].Data);
    Parsed p = ParseWithPython(tmp_ / "got.eml");
    EXPECT_EQ(p.Subject, draft.Subject) << c.name;
    EXPECT_EQ(p.To, "ops@example.com, lead@example.org");
    // The parser may give back other line breaks than the draft had, hence Unix; the extra LF is
    // the CR LF added for the wire.
    EXPECT_EQ(Unix(p.Body), draft.Body + "\n") << c.name;
  }
}

TEST_F(SMTPTest, RealServerRefusals) {
  MakeCerts();
  std::vector<std::string> tls_args = {"--cert", tmp_ / "cert.pem", "--key", tmp_ / "key.pem"};
  {
    // A certificate from a root the account does not trust.
    AioSMTPD server("tls", tls_args);
    ASSERT_NE(server.Port(), 0) << server.Stderr();
    // No CA file, so only the system's roots count and the test root is unknown.
    Configure(Account("tls", server.Port()));
    SentSMTP sent = SendDraft(Ctx(), dir_, kDraft, "id@zek.local");
    EXPECT_EQ(sent.Err.Text(), "P2_MAIL_TLS");
    EXPECT_EQ(sent.Receipt.State, "failed");
  }
  {
    // A wrong password.
    auto args = tls_args;
    args.insert(args.end(), {"--user", "desk", "--password", "right"});
    AioSMTPD server("starttls", args);
    ASSERT_NE(server.Port(), 0) << server.Stderr();
    SMTPConfig account = Account("starttls", server.Port());
    // The root is trusted here so that the handshake passes and the failure is the password's.
    account.CAFile = tmp_ / "ca.pem";
    account.User = "desk";
    account.Password = "wrong";
    Configure(account);
    SentSMTP sent = SendDraft(Ctx(), dir_, kDraft, "id@zek.local");
    EXPECT_EQ(sent.Err.Text(), "P2_MAIL_AUTH");
    EXPECT_EQ(sent.Receipt.State, "failed");
    EXPECT_TRUE(server.Messages().empty());
  }
}

// ---------------------------------------------------------------- faults

TEST_F(SMTPTest, FaultsBeforeAnyConnection) {
  // The account changed after its hash was taken.
  Configure(Account("local", 2525));
  // The port alone differs between the two accounts, 2525 and 2526, which is enough to change the
  // hash. Nothing needs to listen there, as the sending stops before it dials.
  std::string hash = ConfigHash(LoadSMTPConfig(dir_).Config);
  SMTPConfig moved = Account("local", 2526);
  Configure(moved);
  SentSMTP sent = SendDraftChecked(Ctx(), dir_, kDraft, "id@zek.local", hash);
  EXPECT_EQ(sent.Err.Text(), "P2_MAIL_CONFIG");
  EXPECT_EQ(sent.Receipt, (SMTPReceipt{"id@zek.local", "failed", ""}));

  // A CA file without certificates; one that cannot be read.
  WriteFile(tmp_ / "empty.pem", "no certificate here\n");
  moved.TLS = "tls";
  moved.CAFile = tmp_ / "empty.pem";
  // Storing succeeds because validation does not open the CA file; the fault shows when a sending
  // loads it.
  Configure(moved);
  EXPECT_EQ(SendDraft(Ctx(), dir_, kDraft, "id@zek.local").Err.Text(), "P2_MAIL_CA");
  moved.CAFile = tmp_ / "missing.pem";
  Configure(moved);
  sent = SendDraft(Ctx(), dir_, kDraft, "id@zek.local");
  // Reading the file fails with its own text, which names the path, and not with P2_MAIL_CA.
  EXPECT_TRUE(sent.Err.Text().ends_with("missing.pem: no such file or directory")) << sent.Err.Text();

  // No account; a draft that breaks the rules.
  std::filesystem::remove_all(dir_);
  EXPECT_EQ(SendDraft(Ctx(), dir_, kDraft, "id@zek.local").Err.Text(), "P2_MAIL_CONFIG");
  Configure(Account("local", 2525));
  // The message id is refused while composing, and that error is passed on unchanged.
  EXPECT_EQ(SendDraft(Ctx(), dir_, kDraft, "<id>").Err.Text(), "P2_MAIL_DRAFT");
}

TEST_F(SMTPTest, ScriptedServerFaults) {
  MakeCerts();
  // The first line only names the server; the extensions are 8BITMIME and SIZE. STARTTLS is
  // absent, which the first case depends on.
  const std::string ehlo = "250-fake.example\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n";
  struct Case {
    std::string name, mode;
    std::function<void(FakeServer::Session&)> script;
    std::string err, state;
    std::function<void(const std::vector<std::string>&)> check;
  } cases[] = {
      {"STARTTLS not offered: no credential leaves", "starttls",
       [&](auto& s) {
         s.Send("220 fake ESMTP\r\n");
         s.Answer(ehlo);
         s.Drain();
       },
       "P2_MAIL_TLS", "failed",
       [](const auto& lines) {
         EXPECT_FALSE(AnyStartsWith(lines, "AUTH"));
         EXPECT_FALSE(AnyStartsWith(lines, "MAIL"));
       }},
      {"second recipient refused", "local",
       [&](auto& s) {
         s.Send("220 fake ESMTP\r\n");
         s.Answer(ehlo);
         s.Answer("250 sender ok\r\n");
         s.Answer("250 ok\r\n");
         // The first recipient is already accepted, yet one refusal ends the whole sending before
         // DATA, so the message reaches neither of them.
         s.Answer("550 5.1.1 no such user\r\n");
         s.Drain();
       },
       "P2_MAIL_REJECTED", "failed", [](const auto& lines) { EXPECT_FALSE(AnyStartsWith(lines, "DATA")); }},
      {"connection cut during the data", "local",
       [&](auto& s) {
         s.Send("220 fake ESMTP\r\n");
         s.Answer(ehlo);
         for (int i = 0; i < 3; i++) s.Answer("250 ok\r\n");
         s.Answer("354 go ahead\r\n");
         // One line of the message is read and the script returns, which closes the connection.
         // DATA had its 354, so the state is "unknown", not "failed".
         s.ReadLine();
       },
       "P2_MAIL_UNKNOWN", "unknown", nullptr},
      {"greeting refused", "local",
       [&](auto& s) {
         s.Send("554 5.3.2 no service\r\n");
         s.Drain();
       },
       "P2_MAIL_CONNECT", "failed", nullptr},
      {"EHLO refused: HELO, and no extensions", "local",
       [&](auto& s) {
         s.Send("220-fake ESMTP\r\n220 welcome\r\n");
         // 502 makes Hello fall back to HELO, which leaves the extensions empty; MAIL below
         // therefore has no BODY parameter.
         s.Answer("502 5.5.1 not implemented\r\n");
         s.Answer("250 fake.example\r\n");
         s.AcceptMail();
       },
       "", "succeeded",
       [](const auto& lines) {
         ASSERT_GE(lines.size(), 5u);
         EXPECT_EQ(lines[0], "EHLO localhost");
         EXPECT_EQ(lines[1], "HELO localhost");
         EXPECT_EQ(lines[2], "MAIL FROM:<desk@example.com>");
         EXPECT_EQ(lines[3], "RCPT TO:<ops@example.com>");
         EXPECT_EQ(lines[4], "RCPT TO:<lead@example.org>");
         EXPECT_EQ(lines.back(), "QUIT");
       }},
      {"bytes sent after the STARTTLS reply are dropped", "starttls",
       [&](auto& s) {
         s.Send("220 fake ESMTP\r\n");
         // Only STARTTLS is offered in the clear. If MAIL carries BODY=8BITMIME, the client must
         // have used the second EHLO reply, the one sent over TLS.
         s.Answer("250-fake.example\r\n250 STARTTLS\r\n");
         // A reply smuggled in behind the STARTTLS reply, in the clear.
         s.Answer("220 go ahead\r\n250 smuggled\r\n");
         // If the client kept "250 smuggled", it would take it for the answer to its EHLO over
         // TLS, learn no extensions, and be one reply behind from then on.
         s.StartTLS(*server_tls_);
         s.Answer(ehlo);
         s.AcceptMail();
       },
       "", "succeeded",
       [](const auto& lines) {
         // The extensions are those listed over TLS.
         EXPECT_TRUE(AnyStartsWith(lines, "MAIL FROM:<desk@example.com> BODY=8BITMIME"));
       }},
  };
  for (const auto& c : cases) {
    FakeServer fake(c.script);
    SMTPConfig account = Account(c.mode, fake.Port());
    account.CAFile = tmp_ / "ca.pem";
    Configure(account);
    SentSMTP sent = SendDraft(Ctx(), dir_, kTwoRecipients, "id@zek.local");
    EXPECT_EQ(sent.Err.Text(), c.err) << c.name << ": " << sent.Err.Cause().Text();
    EXPECT_EQ(sent.Receipt.State, c.state) << c.name;
    // Waits for the script first, as the lines are handed over when it ends.
    const auto& lines = fake.Finish();
    if (c.check) c.check(lines);
  }
}

TEST_F(SMTPTest, SilentServerEndsAtTheBound) {
  // The fake accepts and never greets, so the client waits in Greet until the bound passes.
  FakeServer fake([](auto& s) { s.Drain(); });
  Configure(Account("local", fake.Port()));
  SentSMTP sent = SendDraft(Ctx(), dir_, kDraft, "id@zek.local", {.Bound = 300ms});
  EXPECT_EQ(sent.Err.Text(), "P2_MAIL_CONNECT");
  EXPECT_EQ(sent.Receipt.State, "failed");
  // The fake's read ends because the connection was closed.
  EXPECT_TRUE(fake.Finish().empty());

  // A caller's cancellation closes the connection the same way: the fake
  // cancels once it has the connection.
  auto [ctx, cancel] = WithCancel(Ctx());
  // The cancel comes from the server's thread while the client is dialling or waiting for the
  // greeting; both steps give P2_MAIL_CONNECT, so the timing does not matter.
  FakeServer again([c = &cancel](auto& s) {
    (*c)();
    s.Drain();
  });
  Configure(Account("local", again.Port()));
  sent = SendDraft(ctx, dir_, kDraft, "id@zek.local");
  EXPECT_EQ(sent.Err.Text(), "P2_MAIL_CONNECT");
  EXPECT_TRUE(again.Finish().empty());
}

// The machine's first IPv4 address outside the loopback range, or "".
std::string OutsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface may have no address, and the list mixes families; only IPv4 is wanted.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

using SMTPRouteTest = testutil::ManagerFixture;

// The secure network carries everything else that leaves the machine, but
// not mail: a sending while the route is "vpn" goes straight to the server.
TEST_F(SMTPRouteTest, SendingOnTheSecureNetworkConnectsDirectly) {
  std::string ip = OutsideAddress();
  if (ip.empty()) GTEST_SKIP() << "no address outside the loopback range";
  auto m = Connected();
  ASSERT_EQ(m->State().NetworkMode, "vpn");

  // A server on that address with a certificate for it.
  auto ca = net::TestCA::New();
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->Issue({.ip_addresses = {ip}});
  ASSERT_TRUE(leaf);
  auto tls = net::TlsServerConfig::Make({.cert_pem = leaf->cert_pem, .key_pem = leaf->key_pem});
  ASSERT_TRUE(tls);
  WriteFile(tmp_ / "ca.pem", (*ca)->cert_pem());
  FakeServer server(
      [&](FakeServer::Session& s) {
        s.StartTLS(**tls);
        s.Send("220 fake ESMTP\r\n");
        s.Answer("250 fake.example\r\n");
        s.AcceptMail();
      },
      ip + ":0");
  // Through the gateway the same target would not reach it.
  gw_->MapTarget(ip + ":" + std::to_string(server.Port()), site_->Addr());
  // Taken before the sending; the same count afterwards shows that no tunnel was opened for it.
  size_t tunnels = gw_->Count("CONNECT");

  ASSERT_TRUE(ConfigureSMTP(
      m->Dir(),
      {.Host = ip, .Port = server.Port(), .TLS = "tls", .From = "desk@example.com", .CAFile = tmp_ / "ca.pem"}));
  SentSMTP sent = SendDraft(Ctx(), m->Dir(), kTwoRecipients, "r1@zek.local");
  ASSERT_FALSE(sent.Err) << sent.Err.Text() << " / " << sent.Err.Cause().Text();
  EXPECT_EQ(sent.Receipt.State, "succeeded");
  EXPECT_TRUE(AnyStartsWith(server.Finish(), "RCPT TO:<ops@example.com>"));
  EXPECT_EQ(gw_->Count("CONNECT"), tunnels);
}

TEST(DotStuff, LinesThatBeginWithADot) {
  // " ." keeps its single dot, as the blank comes first on the line, and "no end" gets its CR LF
  // before the final dot.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {".x\r\n..\r\n", "..x\r\n...\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"a.b\r\n .\r\n", "a.b\r\n .\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::DotStuff(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zek::mailnet
