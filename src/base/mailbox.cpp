/*
 * Reads one mailbox with a hand-written parser that moves a single cursor, pos_, and rebuilds the
 * bare address from its parts. ParseMailbox rejects invalid UTF-8 first, which lets the parser
 * accept bytes from 0x80 on without decoding them. The element parsers may leave pos_ advanced
 * when they fail, so a caller that wants another try must restore it, as Mailbox and Phrase do.
 * IsBareAddress parses the text and compares the result with it.
 */
#include "base/mailbox.h"

#include <optional>

#include "base/text.h"

namespace zek {
namespace {

// RFC 5322 mailbox syntax with RFC 6532's UTF-8 (any byte from 0x80 on, the
// text being valid UTF-8 as a whole). Comments nest without recursion.
class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  std::optional<std::string> Mailbox() {
    if (auto a = AddrSpec(); a && AtEnd()) return a;
    pos_ = 0;
    Phrase();  // the display name is optional
    if (!SkipCFWS() || !Eat('<')) return std::nullopt;
    auto a = AddrSpec();
    if (!a || !Eat('>') || !SkipCFWS() || !AtEnd()) return std::nullopt;
    return a;
  }

 private:
  static bool IsWSP(char c) { return c == ' ' || c == '\t'; }
  static bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
  static bool IsAtext(char c) {
    if (IsHigh(c)) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  }
  static bool IsVchar(char c) { return IsHigh(c) || (c >= 0x21 && c <= 0x7e); }

  bool AtEnd() const { return pos_ == s_.size(); }
  // NUL stands for the end of the text. It matches none of the characters that callers compare it
  // with, and IsAtext rejects it.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Eat(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // FWS: white space, a CR LF only when white space follows it.
  void SkipFWS() {
    for (;;) {
      if (pos_ < s_.size() && IsWSP(s_[pos_])) {
        ++pos_;
      } else if (pos_ + 2 < s_.size() && s_[pos_] == '\r' && s_[pos_ + 1] == '\n' && IsWSP(s_[pos_ + 2])) {
        pos_ += 3;
      } else {
        return;
      }
    }
  }

  // Optional CFWS; false when a comment is malformed.
  bool SkipCFWS() {
    for (;;) {
      SkipFWS();
      if (Peek() != '(') return true;
      // Counts the open parentheses, so nesting takes no stack however deep it goes.
      int depth = 0;
      do {
        SkipFWS();
        if (AtEnd()) return false;
        char c = s_[pos_++];
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        } else if (c == '\\') {
          // The escaped character is consumed here, so "\)" does not lower depth.
          if (AtEnd() || !(IsVchar(s_[pos_]) || IsWSP(s_[pos_]))) return false;
          ++pos_;
        } else if (!IsVchar(c)) {
          return false;
        }
      } while (depth > 0);
    }
  }

  std::optional<std::string> DotAtomText() {
    size_t start = pos_;
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size() && IsAtext(s_[pos_])) ++pos_;
      // An empty run means a leading, doubled or trailing dot, or no atom at all: "a..b" fails at
      // its second dot.
      if (pos_ == run) return std::nullopt;
      if (Peek() != '.') break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // A quoted string's content with its quoted pairs resolved.
  std::optional<std::string> QuotedString() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    for (;;) {
      size_t before = pos_;
      SkipFWS();  // kept, without the line breaks of folding
      for (char c : s_.substr(before, pos_ - before)) {
        if (IsWSP(c)) out += c;
      }
      if (AtEnd()) return std::nullopt;
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd() || !(IsVchar(s_[pos_]) || IsWSP(s_[pos_]))) return std::nullopt;
        out += s_[pos_++];
      } else if (IsVchar(c)) {
        out += c;
      } else {
        return std::nullopt;
      }
    }
  }

  std::optional<std::string> DomainLiteral() {
    size_t start = pos_;
    if (!Eat('[')) return std::nullopt;
    for (;;) {
      SkipFWS();
      if (AtEnd()) return std::nullopt;
      char c = s_[pos_++];
      if (c == ']') break;
      if (c == '[' || c == '\\' || !IsVchar(c)) return std::nullopt;
    }
    std::string out;
    for (char c : s_.substr(start, pos_ - start)) {
      if (!IsWSP(c) && c != '\r' && c != '\n') out += c;
    }
    return out;
  }

  std::optional<std::string> AddrSpec() {
    if (!SkipCFWS()) return std::nullopt;
    std::optional<std::string> local = Peek() == '"' ? QuotedString() : DotAtomText();
    if (!local || !SkipCFWS() || !Eat('@') || !SkipCFWS()) return std::nullopt;
    std::optional<std::string> domain = Peek() == '[' ? DomainLiteral() : DotAtomText();
    if (!domain || !SkipCFWS()) return std::nullopt;
    return *local + "@" + *domain;
  }

  // phrase: words (atoms or quoted strings), dots allowed after the first.
  void Phrase() {
    bool any = false;
    for (;;) {
      // Marks the place before blanks and comments, so that a failed word gives them back. Mailbox
      // then skips them itself, and a malformed comment makes it fail there.
      size_t mark = pos_;
      if (!SkipCFWS()) {
        pos_ = mark;
        return;
      }
      if (Peek() == '"') {
        if (!QuotedString()) {
          pos_ = mark;
          return;
        }
      } else if (IsAtext(Peek()) || (any && Peek() == '.')) {
        while (pos_ < s_.size() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) ++pos_;
      } else {
        pos_ = mark;
        return;
      }
      any = true;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> ParseMailbox(std::string_view text) {
  if (!text::ValidUTF8(text)) return Fail(Error("mail: invalid UTF-8 in address"));
  auto addr = MailboxParser(text).Mailbox();
  if (!addr) return Fail(Error("mail: no valid mailbox"));
  return *addr;
}

bool IsBareAddress(std::string_view text) {
  auto addr = ParseMailbox(text);
  // A quoted local part gives false, because the parsed address lacks its quotes and is therefore
  // shorter than the text.
  return addr && *addr == text;
}

}  // namespace zek
