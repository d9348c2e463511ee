#include "workflow/mail.h"

#include <algorithm>

#include "base/mailbox.h"
#include "base/text.h"
#include "workflow/workflow.h"

namespace zek::workflow {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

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

}  // namespace

Result<std::string> MailBytes(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                              std::string_view body, std::string_view message_id) {
  bool ok = message_id.size() <= kMaxMessageIDBytes && message_id.find_first_of("\r\n<>") == std::string_view::npos &&
            IsBareAddress(from) && !to.empty() && to.size() <= kMaxMailRecipients && !HasLineBreak(subject) &&
            body.size() <= kMaxMailBodyBytes;
  for (const auto& r : to) ok = ok && IsBareAddress(r);
  if (!ok) return Fail(Error(std::string(kCodeMailDraft)));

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

}  // namespace zek::workflow
