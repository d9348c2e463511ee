// Hashes, identifiers and byte encodings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zek {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::array<uint8_t, 32> Sum();
  std::string HexSum();  // lower-case hex, 64 characters

 private:
  void* ctx_;
};

// The 32-bit FNV-1a hash of the bytes.
constexpr uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string Sha256Hex(std::string_view data);
std::array<uint8_t, 32> Sha256Sum(std::string_view data);

std::string HexEncode(std::string_view bytes);
// Either case accepted; odd length or a non-hex digit fails.
Result<std::string> HexDecode(std::string_view hex);
// True for exactly 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view s);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, no
// non-zero trailing bits.
Result<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes, bool pad = false);
Result<std::string> Base64URLDecode(std::string_view text, bool pad = false);

// Cryptographic random bytes (OpenSSL). Aborts when the source fails.
std::string RandomBytes(size_t n);
bool FillRandom(void* buf, size_t n);

// UUIDv7 text (lower case, 8-4-4-4-12); a v4 text when the v7 source fails.
std::string NewUUIDv7();
std::string NewUUIDv4();

// Equality of secrets (tokens, cookies, login states) in a time that does
// not depend on where they differ; texts of different lengths differ at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites the bytes before they are released (for secrets).
void Wipe(std::string& s);
void Wipe(void* p, size_t n);

}  // namespace zek
