/*
 * Turns clear secrets into prefixed base64 text and back, leaving the sealing to the platform
 * layer, and derives the short hint shown for a stored key.
 */
#include "secret/secret.h"

#include "base/codec.h"
#include "platform/dataprotect.h"

namespace zek::secret {

Result<std::string> Protect(std::string_view clear) {
  if (clear.empty()) return std::string();
  std::string blob = ZEK_TRY(platform::ProtectData(clear));
  std::string out(kPrefix);
  out += Base64Encode(blob);
  return out;
}

Result<std::string> Unprotect(std::string_view protected_text) {
  if (protected_text.empty()) return std::string();
  if (!protected_text.starts_with(kPrefix)) return Fail(kUnrecognisedCiphertext);
  auto blob = Base64Decode(protected_text.substr(kPrefix.size()));
  // Text that is only the prefix has no blob to open, so it is refused before the platform call.
  if (!blob || blob->empty()) return Fail(kUnrecognisedCiphertext);
  return platform::UnprotectData(*blob);
}

std::string_view Backend() { return platform::kDataProtectBackend; }

std::string Hint(std::string_view secret) {
  if (secret.size() < 5) return std::string(secret.size(), '*');
  return std::string(secret.substr(secret.size() - 4));
}

}  // namespace zek::secret
