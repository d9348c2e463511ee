// The Go lexer used by the syntax check: Go's tokens with their lexical
// errors, and where Go inserts a semicolon at a line end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zek::writegate::goscan {

enum class Kind { kIdent, kKeyword, kInt, kFloat, kImag, kChar, kString, kOp, kSemicolon };

struct Token {
  Kind kind;
  size_t start, end;
  // A semicolon is inserted after this token at a line end (or the end of
  // the file); `semi` is where (the newline or the comment before it).
  bool auto_semi = false;
  size_t semi = 0;
};

struct LexError {
  size_t offset;
  std::string message;
};

struct Scan {
  std::vector<Token> tokens;
  std::vector<LexError> errors;
};

Scan Tokenize(std::string_view src);
bool IsKeyword(std::string_view word);

}  // namespace zek::writegate::goscan
