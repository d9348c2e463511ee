// Secrets kept across runs (API keys, tokens, passwords) are stored only in
// protected form: "dpapi:" followed by the standard base64 of a blob sealed
// for the current user (platform/dataprotect.h). The empty text means "no
// secret" and passes through both directions unchanged.
//
// Neither a secret nor a protected text ever appears in an error or a log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::secret {

// A protected text without the "dpapi:" prefix, with broken base64, or with
// nothing after the prefix.
inline const Sentinel kUnrecognisedCiphertext{"secret: unrecognised ciphertext"};

inline constexpr std::string_view kPrefix = "dpapi:";

// The protected text of `clear` ("" for ""). Fails with the data-protection
// error.
Result<std::string> Protect(std::string_view clear);

// The clear text of a protected text ("" for ""). Fails with
// kUnrecognisedCiphertext, or with the data-protection error
// (platform::kDataUndecryptable when the blob does not open for this user).
Result<std::string> Unprotect(std::string_view protected_text);

// The name of the protection backend: "keyfile".
std::string_view Backend();

// What is shown in place of a stored key: its last four bytes when it has
// five or more, else one "*" per byte. Callers pass the trimmed secret.
std::string Hint(std::string_view secret);

}  // namespace zek::secret
