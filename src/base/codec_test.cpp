/*
 * Checks the codec helpers against fixed vectors, round trips and inputs that must be refused. The
 * cases share no state, so they can run in any order. A decoding failure is tested as a boolean; a
 * success is read with value(), which throws if there is none.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace zek {
namespace {

TEST(Codec, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Cutting the input into pieces, one of them empty, must not change the digest.
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexSum(), Sha256Hex("abc"));
  auto sum = Sha256Sum("abc");
  EXPECT_EQ(sum[0], 0xba);
  EXPECT_EQ(sum[31], 0xad);
  EXPECT_TRUE(IsSha256Hex(Sha256Hex("x")));
  // Each refusal has a single cause: here the case of the letters, next the length.
  EXPECT_FALSE(IsSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
}

TEST(Codec, Fnv1a32) {
  // The published test vectors of the 32-bit FNV-1a function.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // The byte must enter the hash as 0xff; sign-extended from a signed char it would be 0xffffffff
  // and give another result.
  EXPECT_EQ(Fnv1a32("\xff"), 0x7a0b824eu);  // bytes, not characters
}

TEST(Codec, Hex) {
  // The length is given because the first byte is zero, where a plain literal would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(HexDecode("007FfF").value(), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Codec, Base64RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 7 meet every remainder modulo 3, so endings with no, one and two padding signs
  // all occur.
  for (size_t n = 0; n <= 7; ++n) {
    std::string s = all.substr(250 - n, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value(), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s, true), true).value(), s);
  }
  EXPECT_EQ(Base64Encode(all), Base64Encode(Base64Decode(Base64Encode(all)).value()));
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // The bits 111110 111111 111100 are the values 62, 63 and 60, so both characters that differ
  // between the two alphabets appear.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Codec, Base64Strict) {
  // In "Zm9vYh==" the h is 33, binary 100001, but only its top two bits belong to the last byte;
  // the accepted g is 32, binary 100000.
  const char* refused[] = {
      "Zm9vYg",      // padding missing
      "Zm9vYg=",     // padding short
      "Zm9vYh==",    // non-zero trailing bits
      "Zm9vYmF=",    // non-zero trailing bits
      "Zm9v\nYmFy",  // white space
      " Zm9vYmFy",  "Zm9vYmFy ", "Zm9v YmFy",    "Zm9vYmFy\r\n",
      "Zm9-YmFy",  // URL alphabet
      "Zm9_YmFy",
      "Zm=vYmFy",  // padding inside
      "====",       "A===",      "Zm9vYmFy====", "Z",
  };
  for (const char* s : refused) EXPECT_FALSE(Base64Decode(s)) << s;
  EXPECT_EQ(Base64Decode("").value(), "");
  EXPECT_FALSE(Base64URLDecode("Zm9+"));
  EXPECT_FALSE(Base64URLDecode("Zg=="));  // padding where none is expected
  EXPECT_FALSE(Base64URLDecode("Z"));
  EXPECT_EQ(Base64URLDecode("Zg").value(), "f");
}

TEST(Codec, UUIDv7FormAndOrder) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(NewUUIDv7());
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(std::regex_match(ids[i], form)) << ids[i];
    if (i > 0) {
      // Fixed width, lower case and dashes in fixed places make text order the same as numeric
      // order.
      ASSERT_LT(ids[i - 1], ids[i]) << "ids made later sort later";
    }
  }
  // The first 48 bits are the Unix time in milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string id = NewUUIDv7();
  // The dash at index 8 is skipped: 8 + 4 hexadecimal digits give the 48 bits.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  long long stamp = std::stoll(hex, nullptr, 16);
  EXPECT_LE(std::llabs(stamp - ms), 5000);
}

TEST(Codec, UUIDv7OrderAcrossThreads) {
  // Ids from several threads are unique, and each thread's are ordered.
  std::vector<std::vector<std::string>> per(4);
  std::vector<std::thread> ts;
  for (auto& v : per) {
    // Each thread appends only to its own vector and per is not resized meanwhile, so no lock is
    // needed; the joins come before the reads.
    ts.emplace_back([&v] {
      for (int i = 0; i < 5000; ++i) v.push_back(NewUUIDv7());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& v : per) {
    for (size_t i = 0; i < v.size(); ++i) {
      all.insert(v[i]);
      if (i > 0) {
        ASSERT_LT(v[i - 1], v[i]);
      }
    }
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(Codec, UUIDv4Form) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(std::regex_match(NewUUIDv4(), form));
  EXPECT_NE(NewUUIDv4(), NewUUIDv4());
}

TEST(Codec, RandomAndWipe) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  std::string secret = "hunter2";
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST(Codec, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("state-1", "state-1"));
  EXPECT_FALSE(ConstantTimeEqual("state-1", "state-2"));
  EXPECT_FALSE(ConstantTimeEqual("state", "state-1"));
  // Views with a length keep the bytes after the zero; as plain literals both would be just "a"
  // and compare equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace zek
