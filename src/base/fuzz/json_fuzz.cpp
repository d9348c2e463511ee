// Fuzz target over the JSON readers (lenient, strict, first-value), the
// record reader and the canonical writer. Besides crashes it checks the
// properties the rest of the system relies on:
//  - whatever a reader accepts, the writer turns into valid UTF-8 JSON that
//    reads back to the same canonical text (canonical form is a fixed point);
//  - the strict reader accepts nothing the lenient one refuses, and the
//    first-value reader accepts everything the lenient one does;
//  - raw values keep their bytes and are written as valid JSON.
//
// Build with clang (libFuzzer):
//   CC=clang-16 CXX=clang++-16 cmake -B build-fuzz -G Ninja -DZEK_BUILD_FUZZ=ON
//     -DZEK_SANITIZE=ON -DZEK_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-fuzz --target json_fuzz
//   build-fuzz/src/base/json_fuzz -max_len=4096 -dict=src/base/fuzz/json.dict <work dir> src/base/fuzz/corpus
// Every build replays the corpus as the test json_fuzz_corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace {

using namespace zek;
using namespace zek::json;

struct Part {
  std::string Kind;
  std::string Text;
  List<std::string> Tags;
  static constexpr auto JsonFields() {
    return std::tuple{F("kind", &Part::Kind), F("text", &Part::Text, kOmitEmpty), F("tags", &Part::Tags)};
  }
};

struct Doc {
  std::string ID;
  int64_t Seq = 0;
  int32_t Small = 0;
  uint16_t Port = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  float Single = 0;
  bool Done = false;
  List<Part> Parts;
  std::vector<int> Plain;
  std::optional<Part> Reply;
  std::optional<std::string> Note;
  std::map<std::string, Part> ByName;
  Raw Extra;
  Value Any;
  Time At;
  Duration Took{};
  static constexpr auto JsonFields() {
    return std::tuple{F("ID", &Doc::ID),
                      F("seq", &Doc::Seq),
                      F("small", &Doc::Small),
                      F("port", &Doc::Port, kOmitEmpty),
                      F("big", &Doc::Big),
                      F("ratio", &Doc::Ratio),
                      F("single", &Doc::Single, kOmitEmpty),
                      F("done", &Doc::Done, kOmitEmpty),
                      F("parts", &Doc::Parts),
                      F("plain", &Doc::Plain, kOmitEmpty),
                      F("reply", &Doc::Reply),
                      F("note", &Doc::Note, kOmitEmpty),
                      F("byName", &Doc::ByName, kOmitEmpty),
                      F("extra", &Doc::Extra),
                      F("any", &Doc::Any, kOmitEmpty),
                      F("at", &Doc::At),
                      F("took", &Doc::Took)};
  }
};

[[noreturn]] void Broken(const char* what, std::string_view in) {
  std::fprintf(stderr, "json_fuzz: %s (input of %zu bytes)\n", what, in.size());
  std::abort();
}

void Check(bool ok, const char* what, std::string_view in) {
  if (!ok) Broken(what, in);
}

// The canonical text is valid UTF-8, valid JSON and a fixed point (also for
// the strict reader when it accepted the input).
template <typename T>
void CheckCanonical(const T& v, std::string_view in, bool strict_too) {
  std::string canon = Write(v);
  Check(text::ValidUTF8(canon), "canonical text is not valid UTF-8", in);
  Check(Valid(canon), "canonical text is not valid JSON", in);
  auto again = Decode<T>(canon, Mode::kLenient);
  Check(static_cast<bool>(again), "canonical text does not read back", in);
  Check(Write(*again) == canon, "canonical text is not a fixed point", in);
  if (strict_too) {
    auto strict = Decode<T>(canon, Mode::kStrict);
    Check(static_cast<bool>(strict), "canonical text does not read back strictly", in);
    Check(Write(*strict) == canon, "canonical text is not a fixed point of the strict reader", in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Generic values, as zekdev json canon reads them.
  auto lenient = Parse(in, Mode::kLenient);
  auto strict = Parse(in, Mode::kStrict);
  auto first = Parse(in, Mode::kFirstValue);
  Check(!strict || lenient, "strict accepted what lenient refused", in);
  Check(!lenient || first, "first-value refused what lenient accepted", in);
  // Valid checks the syntax alone: the lenient reader also refuses a number
  // beyond the double range, and nothing else.
  const bool valid = Valid(in);
  Check(!lenient || valid, "the lenient reader accepted invalid JSON", in);
  Check(!valid || lenient || lenient.error().Text().starts_with("json: cannot unmarshal number "),
        "Valid accepted what the lenient reader refused", in);
  if (lenient) {
    CheckCanonical(*lenient, in, static_cast<bool>(strict));
    if (strict) Check(Write(*strict) == Write(*lenient), "strict and lenient read differently", in);
  }
  if (first) CheckCanonical(*first, in, false);

  // Records.
  auto rec = Decode<Doc>(in, Mode::kLenient);
  auto rec_strict = Decode<Doc>(in, Mode::kStrict);
  Check(!rec_strict || rec, "strict record accepted what lenient refused", in);
  if (rec) {
    CheckCanonical(*rec, in, static_cast<bool>(rec_strict));
    if (!rec->Extra.empty()) {
      Check(in.find(rec->Extra.bytes) != std::string_view::npos, "raw value is not the input's bytes", in);
      Check(Valid(rec->Extra.bytes), "raw value is not valid JSON", in);
    }
  }
  (void)Decode<Doc>(in, Mode::kFirstValue);

  // Raw values and compaction of any text.
  Raw raw{std::string(in)};
  std::string written = Write(raw);
  Check(Valid(written), "a raw value was written as invalid JSON", in);
  Check(text::ValidUTF8(written), "a raw value was written as invalid UTF-8", in);
  std::string compact;
  if (Compact(compact, in)) {
    Check(Valid(compact), "compacted text is not valid JSON", in);
    std::string twice;
    Check(Compact(twice, compact) && twice == compact, "compaction is not a fixed point", in);
  }
  return 0;
}
