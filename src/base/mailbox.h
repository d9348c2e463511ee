// Mail addresses as RFC 5322 writes them (with RFC 6532's UTF-8): one
// mailbox read into its bare address, and the test for an address written
// bare.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek {

// Parses one mailbox of RFC 5322 (a display name with an address in angle
// brackets, or a bare address, with comments and folding white space where
// the syntax allows them) and returns its bare address: the local part
// (unquoted when it was a quoted string), "@" and the domain. Non-ASCII
// UTF-8 is allowed in atoms and quoted strings. Fails on anything else.
Result<std::string> ParseMailbox(std::string_view text);

// True for one address written bare: no display name, no angle brackets,
// no comments or blanks around it.
bool IsBareAddress(std::string_view text);

}  // namespace zek
