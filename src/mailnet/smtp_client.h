// One SMTP session over a connection (inside the mail folder only): replies
// of one or more lines, EHLO with HELO as the fallback, STARTTLS, AUTH
// PLAIN, one mail transaction with dot-stuffed data, QUIT. The session's
// context closes the connection at once when it ends, and its deadline is
// the connection's read and write deadline.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tls.h"

namespace zek::mailnet::detail {

// A server reply: its code and the text of each line after the code.
struct Reply {
  int Code = 0;
  std::vector<std::string> Lines;
};

// The data as it goes on the wire: a line that begins with "." gets a
// second one, and the data ends with CR LF "." CR LF (a CR LF is added
// first when the data does not end with one).
std::string DotStuff(std::string_view data);

class SMTPClient {
 public:
  SMTPClient(const Ctx& ctx, net::ConnPtr conn);
  ~SMTPClient();
  SMTPClient(const SMTPClient&) = delete;
  SMTPClient& operator=(const SMTPClient&) = delete;

  // Reads the greeting (220).
  Status Greet();
  // EHLO, or HELO when EHLO is refused; the EHLO reply gives the extensions.
  Status Hello(std::string_view name);
  // Whether the last EHLO listed the extension (any letter case).
  bool Extension(std::string_view name) const;
  // STARTTLS and its 220; whatever the server sent after that reply is
  // dropped; then the handshake and EHLO again over TLS.
  Status StartTLS(const net::TlsClientConfig& config, std::string_view server_name, std::string_view hello_name);
  // AUTH PLAIN with an empty authorisation identity.
  Status AuthPlain(std::string_view user, std::string_view password);
  // MAIL FROM, with BODY=8BITMIME and SMTPUTF8 when the server listed them.
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  // DATA and its 354.
  Status Data();
  // Writes the data dot-stuffed and reads the server's answer to its end.
  Status SendData(std::string_view data);
  Status Quit();
  // Closes the connection (also done by the destructor).
  void Close();

 private:
  Result<Reply> ReadReply();
  Status WriteLine(std::string_view line);
  // Sends a command line and reads its reply, which must carry `expect`
  // (one digit: the class; three digits: the exact code).
  Result<Reply> Command(std::string_view line, int expect);
  Result<Reply> Expect(Result<Reply> r, int expect);
  void Watch();

  Ctx ctx_;
  net::ConnPtr conn_;
  CtxRegistration watch_;  // closes conn_ when ctx_ ends; declared after it
  std::string in_;         // bytes read and not yet parsed
  std::map<std::string, std::string> ext_;
};

}  // namespace zek::mailnet::detail
