/*
 * Converts bytes to and from hex and Base64, makes UUIDs, and wraps OpenSSL for SHA-256, random
 * bytes, comparison and wiping. The encoders are plain functions of their input; both Base64
 * variants run through one encoder and one decoder that take the alphabet as an argument. A Sha256
 * object carries state from Update to Sum, and NewUUIDv7 keeps a mutex-guarded clock and counter
 * across calls. Malformed text is returned as an error.
 */
#include "base/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zek {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finishes the digest context, which is not started again: after this, or after HexSum, which
// calls it, the object takes no further Update or Sum.
std::array<uint8_t, 32> Sha256::Sum() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

std::string Sha256::HexSum() {
  auto s = Sum();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

std::array<uint8_t, 32> Sha256Sum(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto s = Sha256Sum(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte above 0x7f could be negative, and the shift would give a negative
    // index. 0xaf becomes 10 and 15, hence "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length lets the loop read pairs without a bounds check.
  if (hex.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("encoding/hex: invalid byte"));
    // "4f" gives (4 << 4) | 15 = 79, the letter "O".
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Upper case is refused although HexDecode takes it: HexEncode writes lower case, so a hash has
// one spelling and can be compared as text.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Three bytes form 24 bits, read out as four 6-bit indexes. "Man" is 77, 97, 110, which gives 19,
// 22, 5, 46 and so "TWFu" in the standard alphabet.
std::string B64Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left over needs two characters and two bytes need three, with the missing low bits
  // zero. "M" (77) gives 19 and 16, so "TQ", followed by "==" when padded.
  size_t rem = bytes.size() - i;
  if (rem == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rem == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<std::string> B64Decode(std::string_view text, const char* alphabet, bool pad) {
  int8_t table[256];
  std::memset(table, -1, sizeof table);
  // Bytes outside the alphabet stay at -1. That includes "=", so padding anywhere but in the last
  // two places is refused by the loop below.
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  auto bad = [](size_t at) -> Result<std::string> {
    return Fail(Error("illegal base64 data at input byte " + std::to_string(at)));
  };
  size_t n = text.size();
  size_t padn = 0;
  if (pad) {
    // For each remainder this points at the last byte: length 6 gives 6 - 2 + 1 = 5.
    if (n % 4 != 0) return bad(n - n % 4 + (n % 4 == 1 ? 0 : n % 4 - 1));
    if (n >= 1 && text[n - 1] == '=') ++padn;
    if (n >= 2 && text[n - 2] == '=') ++padn;
  } else {
    // A single character over carries 6 bits, too few for a byte.
    if (n % 4 == 1) return bad(n - 1);
  }
  size_t body = n - padn;
  std::string out;
  out.reserve(body * 3 / 4);
  // Each character adds 6 bits and a byte is taken once 8 are waiting. Older bits may run off the
  // top, as no more than 12 are ever pending. After "TQ" four zero bits remain; "TR" would leave
  // 0001 and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero (a strict decoder refuses anything else).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body - 1);
  if (bits >= 6) return bad(body - 1);
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64Encode(std::string_view bytes) { return B64Encode(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return B64Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes, bool pad) { return B64Encode(bytes, kURL, pad); }
Result<std::string> Base64URLDecode(std::string_view text, bool pad) { return B64Decode(text, kURL, pad); }

// A length of 0 succeeds without touching buf.
bool FillRandom(void* buf, size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Stops the process, because the string would otherwise go out with its zero filling in place of
  // random bytes.
  if (!FillRandom(out.data(), n)) std::abort();
  return out;
}

namespace {
std::string FormatUUID(const uint8_t b[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}
}  // namespace

std::string NewUUIDv4() {
  uint8_t b[16];
  if (!FillRandom(b, sizeof b)) std::abort();
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant; the rest
  // stays random. 0xff becomes 0x4f here and 0xbf below.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

std::string NewUUIDv7() {
  // 48-bit Unix milliseconds, then 12 bits of sub-millisecond sequence so
  // that ids made in one process sort in creation order, then randomness.
  static std::mutex mu;
  static int64_t last_ms = 0;
  static uint16_t seq = 0;
  uint8_t b[16];
  if (!FillRandom(b, sizeof b)) return NewUUIDv4();
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  uint16_t s;
  {
    std::lock_guard lk(mu);
    // Taken when the clock stands still or was set back: the last time is kept and the counter
    // raised, so ids still ascend. When the counter passes 4095 the next millisecond is borrowed,
    // so 1000 with 4095 is followed by 1001 with 0.
    if (ms <= last_ms) {
      ms = last_ms;
      if (++seq > 0x0fff) {
        ++ms;
        last_ms = ms;
        seq = 0;
      }
    } else {
      last_ms = ms;
      seq = static_cast<uint16_t>(b[6] & 0x01);  // start low, leaving room to count up
    }
    s = seq;
  }
  // Highest byte first, so that comparing ids as text compares their times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // The counter is split around the version digit: 0x123 gives 0x71 here and 0x23 in the next
  // byte.
  b[6] = static_cast<uint8_t>(0x70 | ((s >> 8) & 0x0f));
  b[7] = static_cast<uint8_t>(s & 0xff);
  b[8] = (b[8] & 0x3f) | 0x80;
  return FormatUUID(b);
}

// Unequal lengths return at once, so the length is not hidden; for equal lengths the time does not
// depend on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A plain memset on memory that is not read again may be optimised away; OPENSSL_cleanse is not.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void Wipe(std::string& s) {
  // Must come before clear, which sets the length to 0 but need not overwrite the characters.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace zek
