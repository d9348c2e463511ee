// The machinery of the JSON module (base/json.h holds its contract and entry
// points): List, Raw and Value, the member table of records (F), the Writer
// and the Reader, and the templates that carry every type through them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zek::json {

class Writer;
class Reader;

// ---------------------------------------------------------------- values

// A list that tells never-filled (written null) from empty (written []).
// A default List (also List<T>{}) is null; any list holding items is not
// null; a list built from a vector or an initializer list, Empty() and
// SetEmpty() give an empty, non-null list. A list that started null and
// was filled with push_back is null again once emptied with clear();
// SetEmpty() makes it [] for good.
template <typename T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> il) : std::vector<T>(il), null_(false) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)), null_(false) {}  // NOLINT
  template <typename It>
  List(It first, It last) : std::vector<T>(first, last), null_(false) {}
  static List Empty() {
    List l;
    l.null_ = false;
    return l;
  }
  bool IsNull() const { return null_ && this->empty(); }
  void SetNull() {
    this->clear();
    null_ = true;
  }
  void SetEmpty() {
    this->clear();
    null_ = false;
  }
  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() && static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool null_ = true;
};

// A JSON value kept as the bytes it was read from. Written compacted; an
// empty Raw is written as null.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};

// A generic JSON value, as Go decodes into `any`: objects as maps (written
// with sorted keys), numbers as 64-bit floats.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(double d);
  static Value Int(int64_t i);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  Kind Type() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool AsBool() const { return b_; }
  double AsNumber() const { return num_; }
  // The number as an integer when it is one exactly (within int64).
  std::optional<int64_t> AsInt() const;
  const std::string& AsString() const { return str_; }  // "" unless a string
  const Array& Items() const { return arr_; }
  Array& Items() { return arr_; }
  const Object& Members() const { return obj_; }
  Object& Members() { return obj_; }
  // Member of an object (nullptr when absent or not an object).
  const Value* Get(std::string_view key) const;
  // Convenience: the member's text when it is a string, else "".
  std::string_view GetString(std::string_view key) const;
  void Set(std::string key, Value v);
  void Push(Value v) { arr_.push_back(std::move(v)); }

  bool operator==(const Value&) const;

 private:
  friend class Reader;
  friend void WriteGeneric(Writer& w, const Value& v);
  friend Status ReadGeneric(Reader& r, Value& v);
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  bool int_ = false;  // built from an integer: written exactly
  int64_t i_ = 0;
  double num_ = 0;
  std::string str_;
  Array arr_;
  Object obj_;
};

// ---------------------------------------------------------------- fields

enum FieldOption : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when false, 0, "", an empty or null list/map, an absent optional, an empty Raw
};

template <typename C, typename M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned options;
};

template <typename C, typename M>
constexpr Field<C, M> F(std::string_view name, M C::*member, unsigned options = kNone) {
  return Field<C, M>{name, member, options};
}

template <typename T>
concept Record = requires {
  T::JsonFields();
};

// ---------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  std::string& Out() { return out_; }

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // non-finite values are written as null
  void Float(float v);    // shortest form of the 32-bit value
  void String(std::string_view s);
  // Embeds a JSON text compacted (null when empty).
  void RawValue(std::string_view json);
  void Raw(char c) { out_ += c; }
  void Raw(std::string_view s) { out_ += s; }

 private:
  std::string& out_;
};

// ---------------------------------------------------------------- reader

enum class Mode { kLenient, kStrict, kFirstValue };

class Reader {
 public:
  Reader(std::string_view text, Mode mode);

  bool Strict() const { return mode_ == Mode::kStrict; }
  // Next non-space byte without consuming it (0 at the end).
  char Peek();
  // True when only white space is left.
  bool AtEnd();
  // Consumes a null literal when one is next.
  bool ConsumeNull();
  Status ReadString(std::string& out);
  Status ReadBool(bool& out);
  // The literal text of a number (syntax checked).
  Status ReadNumber(std::string_view& literal);
  Status ReadInt(int64_t& out, std::string_view want);
  Status ReadUint(uint64_t& out, std::string_view want);
  Status ReadDouble(double& out);
  // Objects: EnterObject, then NextKey until it yields false.
  Status EnterObject();
  // Reads the next member name into `key` (and its colon); false at '}'.
  Result<bool> NextKey(std::string& key);
  Status EnterArray();
  // True when another element follows; false at ']' (consumed).
  Result<bool> NextElement();
  Status SkipValue();
  Status ReadRaw(std::string& out);
  Status ReadValue(Value& out);
  // After the top-level value: refuses trailing content unless first-value.
  Status Finish();

  Error TypeError(std::string_view want);
  // The error for a value that is not of the wanted type: its syntax error
  // when it is malformed, else the type error.
  Error Mismatch(std::string_view want);
  Error UnknownField(std::string_view name);
  Error DuplicateField(std::string_view name);
  // The record being read, for error texts.
  void PushContext(std::string_view record) { ctx_record_ = record; }

 private:
  friend Status ReadGeneric(Reader& r, Value& v);
  Status SyntaxError(std::string_view context);
  Status EndOfInput();
  Status Depth();
  Status NotA(std::string_view want);
  Status ScanString(std::string* out);  // at the opening quote; out may be null
  Status ScanLiteral(std::string_view word);
  Status ScanNumber(std::string_view& literal);
  Error NumberError(std::string_view literal, std::string_view want);
  std::string_view text_;
  size_t pos_ = 0;
  Mode mode_;
  int depth_ = 0;
  int max_depth_;
  std::string_view ctx_record_;
  // per nesting level: whether the next element/member needs a comma
  std::vector<bool> first_;
  std::string skip_key_;
};

// ---------------------------------------------------------------- codec

template <typename T>
struct Codec;  // specialised below

namespace detail {
template <typename T>
concept HasAdlWrite = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};
template <typename T>
concept HasAdlRead = requires(Reader& r, T& v) {
  { JsonRead(r, v) } -> std::same_as<Status>;
};
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<List<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace detail

template <typename T>
void WriteValue(Writer& w, const T& v);
template <typename T>
Status ReadInto(Reader& r, T& v);
template <typename T>
void WriteRecord(Writer& w, const T& v);
template <typename T>
Status ReadRecord(Reader& r, T& v);

namespace detail {
// The quoted member name followed by ':'.
std::string QuotedKey(std::string_view name);
// A record's quoted member names, made once per record type.
template <typename T>
const std::string* RecordKeys() {
  static const auto keys = [] {
    return std::apply([](const auto&... f) { return std::array<std::string, sizeof...(f)>{QuotedKey(f.name)...}; },
                      T::JsonFields());
  }();
  return keys.data();
}
}  // namespace detail

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;  // records and times are never empty
  }
}

// A record member by member from its JsonFields(): the form WriteValue
// gives a record that has no JsonWrite of its own.
template <typename T>
void WriteRecord(Writer& w, const T& v) {
  const std::string* keys = detail::RecordKeys<T>();
  w.Raw('{');
  bool first = true;
  size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              const std::string& key = keys[k++];
              if ((f.options & kOmitEmpty) && IsEmptyValue(m)) return;
              if (!first) w.Raw(',');
              first = false;
              w.Raw(key);
              WriteValue(w, m);
            }(),
            ...);
      },
      T::JsonFields());
  w.Raw('}');
}

template <typename T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (detail::HasAdlWrite<T>) {
    JsonWrite(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v.bytes);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    if constexpr (detail::IsList<T>::value) {
      if (v.IsNull()) {
        w.Null();
        return;
      }
    }
    w.Raw('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.Raw(',');
      first = false;
      WriteValue(w, item);
    }
    w.Raw(']');
  } else if constexpr (detail::IsMap<T>::value) {
    w.Raw('{');
    bool first = true;
    for (const auto& [k, item] : v) {  // std::map iterates in byte order
      if (!first) w.Raw(',');
      first = false;
      w.String(k);
      w.Raw(':');
      WriteValue(w, item);
    }
    w.Raw('}');
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

void WriteGeneric(Writer& w, const Value& v);
inline void JsonWrite(Writer& w, const Value& v) { WriteGeneric(w, v); }
Status ReadGeneric(Reader& r, Value& v);
inline Status JsonRead(Reader& r, Value& v) { return ReadGeneric(r, v); }

namespace detail {
bool NameMatchesFold(std::string_view field, std::string_view key);
}  // namespace detail

// A record member by member from its JsonFields(): the reading ReadInto
// gives a record that has no JsonRead of its own.
template <typename T>
Status ReadRecord(Reader& r, T& v) {
  constexpr auto fields = T::JsonFields();
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  if (r.ConsumeNull()) return Ok();
  ZEK_TRY(r.EnterObject());
  bool seen[n == 0 ? 1 : n] = {};
  std::string key;
  for (;;) {
    bool more = ZEK_TRY(r.NextKey(key));
    if (!more) break;
    // Exact match first, then ignoring ASCII case.
    int hit = -1;
    size_t idx = 0;
    std::apply([&](const auto&... f) { ((hit < 0 && f.name == key ? hit = static_cast<int>(idx) : 0, ++idx), ...); },
               fields);
    if (hit < 0) {
      idx = 0;
      std::apply(
          [&](const auto&... f) {
            ((hit < 0 && detail::NameMatchesFold(f.name, key) ? hit = static_cast<int>(idx) : 0, ++idx), ...);
          },
          fields);
    }
    if (hit < 0) {
      if (r.Strict()) return Fail(r.UnknownField(key));
      ZEK_TRY(r.SkipValue());
      continue;
    }
    if (r.Strict() && seen[hit]) return Fail(r.DuplicateField(key));
    seen[hit] = true;
    Status st;
    idx = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (static_cast<int>(idx++) == hit) st = ReadInto(r, v.*(f.member));
              }(),
              ...);
        },
        fields);
    if (!st) return st;
  }
  return Ok();
}

template <typename T>
Status ReadInto(Reader& r, T& v) {
  if constexpr (detail::HasAdlRead<T>) {
    return JsonRead(r, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (r.ConsumeNull()) {
      v.reset();
      return Ok();
    }
    // As through a Go pointer: a present value is read into.
    if (!v) v.emplace();
    return ReadInto(r, *v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return r.ReadRaw(v.bytes);
  } else if constexpr (detail::IsList<T>::value || detail::IsVector<T>::value) {
    if (r.ConsumeNull()) {
      if constexpr (detail::IsList<T>::value) {
        v.SetNull();
      } else {
        v.clear();
      }
      return Ok();
    }
    ZEK_TRY(r.EnterArray());
    T out;
    if constexpr (detail::IsList<T>::value) out.SetEmpty();
    for (;;) {
      bool more = ZEK_TRY(r.NextElement());
      if (!more) break;
      typename T::value_type item{};
      ZEK_TRY(ReadInto(r, item));
      out.push_back(std::move(item));
    }
    v = std::move(out);
    return Ok();
  } else if constexpr (detail::IsMap<T>::value) {
    if (r.ConsumeNull()) {
      v.clear();
      return Ok();
    }
    ZEK_TRY(r.EnterObject());
    std::string key;
    std::set<std::string, std::less<>> seen;  // strict: members read so far
    for (;;) {
      bool more = ZEK_TRY(r.NextKey(key));
      if (!more) break;
      if (r.Strict() && !seen.insert(key).second) return Fail(r.DuplicateField(key));
      // Each member's value starts from zero, as in Go.
      typename T::mapped_type item{};
      ZEK_TRY(ReadInto(r, item));
      v.insert_or_assign(key, std::move(item));
    }
    return Ok();
  } else if constexpr (Record<T>) {
    return ReadRecord(r, v);
  } else {
    // Scalars: null leaves the value as it was.
    if (r.ConsumeNull()) return Ok();
    if constexpr (std::is_same_v<T, bool>) {
      return r.ReadBool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x = 0;
      ZEK_TRY(r.ReadInt(x, "integer"));
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          x > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Fail(r.TypeError("integer in range"));
      }
      v = static_cast<T>(x);
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x = 0;
      ZEK_TRY(r.ReadUint(x, "unsigned integer"));
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(r.TypeError("integer in range"));
      v = static_cast<T>(x);
      return Ok();
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      ZEK_TRY(r.ReadDouble(d));
      v = static_cast<T>(d);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r.ReadString(v);
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t x = 0;
      ZEK_TRY(r.ReadInt(x, "duration"));
      v = Duration(x);
      return Ok();
    } else if constexpr (std::is_same_v<T, Time>) {
      std::string s;
      ZEK_TRY(r.ReadString(s));
      auto t = Time::ParseRFC3339(s);
      if (!t) return Fail(t.error());
      v = *t;
      return Ok();
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace zek::json

// A record's codec compiled once, in its own folder, instead of in every file
// that writes or reads the record. ZEK_JSON_CODEC(T), inside the record T,
// declares its JsonWrite and JsonRead (found by ADL, so WriteValue and
// ReadInto call them); ZEK_JSON_CODEC_DEFINE(T), in one .cpp of the folder
// and in the record's namespace, defines them from T::JsonFields(). The text
// written and the reading are those of a record without them.
#define ZEK_JSON_CODEC(T)                                    \
  friend void JsonWrite(::zek::json::Writer& w, const T& v); \
  friend ::zek::Status JsonRead(::zek::json::Reader& r, T& v)
#define ZEK_JSON_CODEC_DEFINE(T)                                                         \
  void JsonWrite(::zek::json::Writer& w, const T& v) { ::zek::json::WriteRecord(w, v); } \
  ::zek::Status JsonRead(::zek::json::Reader& r, T& v) { return ::zek::json::ReadRecord(r, v); }
