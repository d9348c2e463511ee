// The JSON module: one canonical writer and three readers.
//
// Writer (the form every hash, journal and write-once comparison depends on):
// compact; record members in declaration order; map keys in ascending byte
// order; "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029; \b \f \n \r \t short escapes, other control bytes as \u00xx; each
// invalid UTF-8 byte as \ufffd; numbers in the shortest round-trip form;
// integers as integers; durations as integer nanoseconds; raw values
// compacted; a never-filled List as null, an empty one as [].
//
// Readers: lenient (unknown members ignored), strict (also refuses unknown
// members at any depth, duplicate members and depth over 64) and first-value
// (text after the first value ignored). Every reader refuses trailing content
// (but first-value) and a fraction or exponent for an integer. Member names
// match exactly first, then ignoring ASCII case. null leaves a scalar or
// record as it was and empties a list, map or optional (a present optional
// is read into). Each map member is read into a zero value. Invalid UTF-8 in
// strings becomes U+FFFD; a number read into a value is refused when it is
// beyond the double range, while skipped members, raw values and Valid check
// its syntax only. Raw values keep the bytes they were read from; they are written
// compacted, their escapes kept, with the writer's rules for < > & U+2028
// U+2029 and invalid UTF-8.
//
// Records declare their members once:
//
//   struct Binding {
//     std::string Vendor, Model;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("vendor", &Binding::Vendor),
//                         json::F("model", &Binding::Model, json::kOmitEmpty)};
//     }
//   };
//
// A type can take over its own form with two free functions found by ADL:
//   void JsonWrite(zek::json::Writer&, const T&);
//   zek::Status JsonRead(zek::json::Reader&, T&);
//
// The types (List, Raw, Value, F) and the machinery are in base/json_codec.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"

namespace zek::json {

// Appends the canonical JSON text of v to out.
template <typename T>
void AppendTo(std::string& out, const T& v) {
  Writer w(out);
  WriteValue(w, v);
}

// The canonical JSON text of v.
template <typename T>
std::string Write(const T& v) {
  std::string out;
  AppendTo(out, v);
  return out;
}

// Reads one JSON value from text into v (fields not in the text keep their
// values).
template <typename T>
Status Read(std::string_view text, T& v, Mode mode = Mode::kLenient) {
  Reader r(text, mode);
  ZEK_TRY(ReadInto(r, v));
  return r.Finish();
}

template <typename T>
Result<T> Decode(std::string_view text, Mode mode = Mode::kLenient) {
  T v{};
  ZEK_TRY(Read(text, v, mode));
  return v;
}

inline Result<Value> Parse(std::string_view text, Mode mode = Mode::kLenient) { return Decode<Value>(text, mode); }

// True when the text is one valid JSON value (optionally surrounded by white
// space).
bool Valid(std::string_view text);

// Appends the escaped, quoted form of s (the writer's string rule).
void AppendQuoted(std::string& out, std::string_view s);
// Compacts a JSON text (insignificant white space removed, strings escaped
// by the writer's rule). Returns false when the text is not valid JSON.
bool Compact(std::string& out, std::string_view json);
// Appends the text of a compact JSON value in Go's indented form: one member
// or element per line, each level indented by `indent` more, ": " after
// member names, empty objects and lists kept as {} and []. Returns false
// when the text is not valid JSON.
bool Indent(std::string& out, std::string_view json, std::string_view indent);

}  // namespace zek::json
