#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace zek::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied into a JSON string unchanged: printable ASCII
// other than " \ < > &.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = false;
    safe[static_cast<int>('\\')] = false;
    safe[static_cast<int>('<')] = false;
    safe[static_cast<int>('>')] = false;
    safe[static_cast<int>('&')] = false;
    safe[0x7f] = true;
  }
};
constexpr SafeTable kSafe;

void AppendU(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xf], kHex[(v >> 8) & 0xf], kHex[(v >> 4) & 0xf], kHex[v & 0xf]};
  out.append(buf, 6);
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU(out, c); break;  // other controls and < > &
      }
      ++i;
      start = i;
      continue;
    }
    auto d = text::DecodeRune(s, i);
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU(out, d.rune);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += FormatFloatJSON(v);
}

void Writer::String(std::string_view s) { AppendQuoted(out_, s); }

void Writer::RawValue(std::string_view json) {
  if (json.empty()) {
    out_ += "null";
    return;
  }
  size_t mark = out_.size();
  if (!Compact(out_, json)) {
    // Not valid JSON: keep the output valid by writing the bytes as a string.
    out_.resize(mark);
    AppendQuoted(out_, json);
  }
}

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view text, Mode mode)
    : text_(text), mode_(mode), max_depth_(mode == Mode::kStrict ? 64 : 1000) {}

char Reader::Peek() {
  while (pos_ < text_.size() && IsSpaceByte(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

Status Reader::EndOfInput() { return Fail(Error("unexpected end of JSON input")); }

Status Reader::SyntaxError(std::string_view context) {
  if (pos_ >= text_.size()) return EndOfInput();
  return Fail(Error("invalid character " + QuoteChar(text_[pos_]) + " " + std::string(context)));
}

Status Reader::Depth() {
  if (++depth_ > max_depth_) return Fail(Error("json: exceeded max depth"));
  return Ok();
}

bool Reader::ConsumeNull() {
  if (Peek() == 'n' && text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

Error Reader::TypeError(std::string_view want) {
  std::string got = "value";
  switch (Peek()) {
    case '"': got = "string"; break;
    case '{': got = "object"; break;
    case '[': got = "array"; break;
    case 't':
    case 'f': got = "bool"; break;
    case 'n': got = "null"; break;
    default: got = "number"; break;
  }
  std::string where = ctx_record_.empty() ? "" : " in " + std::string(ctx_record_);
  return Error("json: cannot unmarshal " + got + " into value of type " + std::string(want) + where);
}

Error Reader::UnknownField(std::string_view name) { return Error("json: unknown field " + Quote(name)); }

Error Reader::DuplicateField(std::string_view name) { return Error("json: duplicate field " + Quote(name)); }

Status Reader::ReadString(std::string& out) {
  char c = Peek();
  if (c != '"') {
    if (c == '\0') return EndOfInput();
    if (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9')) {
      return Fail(TypeError("string"));
    }
    return SyntaxError("looking for beginning of value");
  }
  ++pos_;
  out.clear();
  const char* s = text_.data();
  size_t n = text_.size();
  size_t start = pos_;
  while (pos_ < n) {
    unsigned char b = static_cast<unsigned char>(s[pos_]);
    if (b == '"') {
      out.append(s + start, pos_ - start);
      ++pos_;
      return Ok();
    }
    if (b < 0x20) return SyntaxError("in string literal");
    if (b == '\\') {
      out.append(s + start, pos_ - start);
      ++pos_;
      if (pos_ >= n) return EndOfInput();
      char e = s[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](size_t at, unsigned& v) {
            if (at + 4 > n) return false;
            v = 0;
            for (size_t k = 0; k < 4; ++k) {
              char h = s[at + k];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= h - '0';
              else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
              else return false;
            }
            return true;
          };
          unsigned v = 0;
          if (!hex4(pos_, v)) {
            if (pos_ + 4 > n) return EndOfInput();
            --pos_;
            return SyntaxError("in \\u hexadecimal character escape");
          }
          pos_ += 4;
          char32_t r = v;
          if (v >= 0xD800 && v < 0xDC00) {
            unsigned lo = 0;
            if (pos_ + 6 <= n && s[pos_] == '\\' && s[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) && lo >= 0xDC00 &&
                lo < 0xE000) {
              r = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            } else {
              r = text::kRuneError;
            }
          } else if (v >= 0xDC00 && v < 0xE000) {
            r = text::kRuneError;
          }
          text::AppendRune(out, r);
          break;
        }
        default:
          --pos_;
          return SyntaxError("in string escape code");
      }
      start = pos_;
      continue;
    }
    if (b < 0x80) {
      ++pos_;
      continue;
    }
    auto d = text::DecodeRune(text_, pos_);
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append(s + start, pos_ - start);
      out += "\xEF\xBF\xBD";
      ++pos_;
      start = pos_;
      continue;
    }
    pos_ += d.size;
  }
  return EndOfInput();
}

Status Reader::ReadBool(bool& out) {
  char c = Peek();
  if (c == 't' && text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return Ok();
  }
  if (c == 'f' && text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return Ok();
  }
  if (c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9')) return Fail(TypeError("bool"));
  return SyntaxError("looking for beginning of value");
}

Status Reader::ReadNumber(std::string_view& literal) {
  char c = Peek();
  size_t start = pos_;
  const size_t n = text_.size();
  auto digit = [&](size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') return Fail(TypeError("number"));
  size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  if (!digit(i)) {
    pos_ = i;
    if (i > start) return SyntaxError("in numeric literal");
    return SyntaxError("looking for beginning of value");
  }
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return SyntaxError("after decimal point in numeric literal");
    }
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return SyntaxError("in exponent of numeric literal");
    }
    while (digit(i)) ++i;
  }
  literal = text_.substr(start, i - start);
  pos_ = i;
  return Ok();
}

namespace {
// Parses a checked JSON number literal as a finite double.
bool LiteralToDouble(std::string_view lit, double& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec == std::errc()) return std::isfinite(out);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow is refused, an underflow reads as zero.
  size_t e = lit.find_first_of("eE");
  long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = lit.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    long v = 0;
    for (char c : ex) v = v > 100000 ? v : v * 10 + (c - '0');
    exp10 = neg ? -v : v;
  }
  std::string_view mant = lit.substr(0, e);
  size_t dot = mant.find('.');
  size_t intdigits = (dot == std::string_view::npos ? mant.size() : dot) - (mant[0] == '-' ? 1 : 0);
  if (static_cast<long>(intdigits) + exp10 > 0) return false;
  out = mant[0] == '-' ? -0.0 : 0.0;
  return true;
}
}  // namespace

Status Reader::ReadInt(int64_t& out, std::string_view want) {
  std::string_view lit;
  ZEK_TRY(ReadNumber(lit));
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    if (r.ec == std::errc()) return Ok();
  }
  std::string where = ctx_record_.empty() ? "" : " in " + std::string(ctx_record_);
  return Fail(Error("json: cannot unmarshal number " + std::string(lit) + " into value of type " + std::string(want) + where));
}

Status Reader::ReadUint(uint64_t& out, std::string_view want) {
  std::string_view lit;
  ZEK_TRY(ReadNumber(lit));
  if (lit.find_first_of(".eE-") == std::string_view::npos) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    if (r.ec == std::errc()) return Ok();
  }
  return Fail(Error("json: cannot unmarshal number " + std::string(lit) + " into value of type " + std::string(want)));
}

Status Reader::ReadDouble(double& out) {
  std::string_view lit;
  ZEK_TRY(ReadNumber(lit));
  if (!LiteralToDouble(lit, out)) {
    return Fail(Error("json: cannot unmarshal number " + std::string(lit) + " into value of type float64"));
  }
  return Ok();
}

Status Reader::EnterObject() {
  char c = Peek();
  if (c != '{') {
    if (c == '\0') return EndOfInput();
    if (c == '"' || c == '[' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
      return Fail(TypeError("object"));
    }
    return SyntaxError("looking for beginning of value");
  }
  ZEK_TRY(Depth());
  ++pos_;
  first_.push_back(true);
  return Ok();
}

Result<bool> Reader::NextKey(std::string& key) {
  char c = Peek();
  if (first_.back()) {
    if (c == '}') {
      ++pos_;
      first_.pop_back();
      --depth_;
      return false;
    }
    if (c != '"') return Fail(ErrOf(SyntaxError("looking for beginning of object key string")));
  } else {
    if (c == '}') {
      ++pos_;
      first_.pop_back();
      --depth_;
      return false;
    }
    if (c != ',') return Fail(ErrOf(SyntaxError("after object key:value pair")));
    ++pos_;
    if (Peek() != '"') return Fail(ErrOf(SyntaxError("looking for beginning of object key string")));
  }
  ZEK_TRY(ReadString(key));
  if (Peek() != ':') return Fail(ErrOf(SyntaxError("after object key")));
  ++pos_;
  first_.back() = false;
  return true;
}

Status Reader::EnterArray() {
  char c = Peek();
  if (c != '[') {
    if (c == '\0') return EndOfInput();
    if (c == '"' || c == '{' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
      return Fail(TypeError("array"));
    }
    return SyntaxError("looking for beginning of value");
  }
  ZEK_TRY(Depth());
  ++pos_;
  first_.push_back(true);
  return Ok();
}

Result<bool> Reader::NextElement() {
  char c = Peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return false;
  }
  if (!first_.back()) {
    if (c != ',') return Fail(ErrOf(SyntaxError("after array element")));
    ++pos_;
    if (Peek() == ']') return Fail(ErrOf(SyntaxError("looking for beginning of value")));
  } else if (c == '\0') {
    return Fail(ErrOf(EndOfInput()));
  }
  first_.back() = false;
  return true;
}

Status Reader::SkipValue() {
  char c = Peek();
  switch (c) {
    case '\0': return EndOfInput();
    case '"': {
      std::string tmp;
      return ReadString(tmp);
    }
    case '{': {
      ZEK_TRY(EnterObject());
      std::string key;
      for (;;) {
        bool more = ZEK_TRY(NextKey(key));
        if (!more) return Ok();
        ZEK_TRY(SkipValue());
      }
    }
    case '[': {
      ZEK_TRY(EnterArray());
      for (;;) {
        bool more = ZEK_TRY(NextElement());
        if (!more) return Ok();
        ZEK_TRY(SkipValue());
      }
    }
    case 't':
    case 'f': {
      bool b;
      return ReadBool(b);
    }
    case 'n':
      if (ConsumeNull()) return Ok();
      return SyntaxError("in literal null (expecting 'u')");
    default: {
      std::string_view lit;
      ZEK_TRY(ReadNumber(lit));
      double d;
      if (!LiteralToDouble(lit, d)) {
        return Fail(Error("json: cannot unmarshal number " + std::string(lit) + " into value of type float64"));
      }
      return Ok();
    }
  }
}

Status Reader::ReadRaw(std::string& out) {
  Peek();
  size_t start = pos_;
  ZEK_TRY(SkipValue());
  out.assign(text_.substr(start, pos_ - start));
  return Ok();
}

Status Reader::Finish() {
  if (mode_ == Mode::kFirstValue) return Ok();
  Peek();
  if (pos_ < text_.size()) return SyntaxError("after top-level value");  // a NUL byte too
  return Ok();
}

Status ReadGeneric(Reader& r, Value& v) {
  char c = r.Peek();
  switch (c) {
    case '\0':
      return Fail(Error("unexpected end of JSON input"));
    case 'n':
      if (r.ConsumeNull()) {
        v = Value();
        return Ok();
      }
      return r.SkipValue();  // reports the syntax error
    case 't':
    case 'f': {
      bool b = false;
      ZEK_TRY(r.ReadBool(b));
      v = Value::Bool(b);
      return Ok();
    }
    case '"': {
      Value s;
      s.kind_ = Value::Kind::kString;
      ZEK_TRY(r.ReadString(s.str_));
      v = std::move(s);
      return Ok();
    }
    case '[': {
      ZEK_TRY(r.EnterArray());
      Value a = Value::MakeArray();
      for (;;) {
        bool more = ZEK_TRY(r.NextElement());
        if (!more) break;
        a.arr_.emplace_back();
        ZEK_TRY(ReadGeneric(r, a.arr_.back()));
      }
      v = std::move(a);
      return Ok();
    }
    case '{': {
      ZEK_TRY(r.EnterObject());
      Value o = Value::MakeObject();
      std::string key;
      for (;;) {
        bool more = ZEK_TRY(r.NextKey(key));
        if (!more) break;
        Value item;
        ZEK_TRY(ReadGeneric(r, item));
        auto [it, inserted] = o.obj_.try_emplace(key);
        if (!inserted && r.strict()) return Fail(r.DuplicateField(key));
        it->second = std::move(item);
      }
      v = std::move(o);
      return Ok();
    }
    default: {
      double d = 0;
      ZEK_TRY(r.ReadDouble(d));
      v = Value::Number(d);
      return Ok();
    }
  }
}

// ---------------------------------------------------------------- Value

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.num_ = d;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.num_ = static_cast<double>(i);
  v.int_ = true;
  v.i_ = i;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::kArray;
  v.arr_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.obj_ = std::move(o);
  return v;
}

std::optional<int64_t> Value::AsInt() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  if (int_) return i_;
  if (num_ != std::trunc(num_) || num_ < -9223372036854775808.0 || num_ >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(num_);
}

const Value* Value::Get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &it->second;
}

std::string_view Value::GetString(std::string_view key) const {
  const Value* v = Get(key);
  return v != nullptr && v->IsString() ? std::string_view(v->str_) : std::string_view();
}

void Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) {
    *this = MakeObject();
  }
  obj_[std::move(key)] = std::move(v);
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return b_ == o.b_;
    case Kind::kNumber: return (int_ && o.int_) ? i_ == o.i_ : num_ == o.num_;
    case Kind::kString: return str_ == o.str_;
    case Kind::kArray: return arr_ == o.arr_;
    case Kind::kObject: return obj_ == o.obj_;
  }
  return false;
}

void WriteGeneric(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: w.Null(); return;
    case Value::Kind::kBool: w.Bool(v.AsBool()); return;
    case Value::Kind::kNumber:
      if (v.int_) {
        w.Int(v.i_);
      } else {
        w.Double(v.num_);
      }
      return;
    case Value::Kind::kString: w.String(v.AsString()); return;
    case Value::Kind::kArray: {
      w.Raw('[');
      bool first = true;
      for (const auto& item : v.Items()) {
        if (!first) w.Raw(',');
        first = false;
        WriteGeneric(w, item);
      }
      w.Raw(']');
      return;
    }
    case Value::Kind::kObject: {
      w.Raw('{');
      bool first = true;
      for (const auto& [k, item] : v.Members()) {
        if (!first) w.Raw(',');
        first = false;
        w.String(k);
        w.Raw(':');
        WriteGeneric(w, item);
      }
      w.Raw('}');
      return;
    }
  }
}

// ---------------------------------------------------------------- compact

namespace {
// Copies one value from r's text to out compacted; strings are re-escaped by
// the writer's rule.
bool CompactValue(Reader& r, std::string& out, std::string& buf) {
  char c = r.Peek();
  switch (c) {
    case '"':
      if (!r.ReadString(buf)) return false;
      AppendQuoted(out, buf);
      return true;
    case '{': {
      if (!r.EnterObject()) return false;
      out.push_back('{');
      bool first = true;
      for (;;) {
        auto more = r.NextKey(buf);
        if (!more) return false;
        if (!*more) break;
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, buf);
        out.push_back(':');
        if (!CompactValue(r, out, buf)) return false;
      }
      out.push_back('}');
      return true;
    }
    case '[': {
      if (!r.EnterArray()) return false;
      out.push_back('[');
      bool first = true;
      for (;;) {
        auto more = r.NextElement();
        if (!more) return false;
        if (!*more) break;
        if (!first) out.push_back(',');
        first = false;
        if (!CompactValue(r, out, buf)) return false;
      }
      out.push_back(']');
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.ReadBool(b)) return false;
      out += b ? "true" : "false";
      return true;
    }
    case 'n':
      if (!r.ConsumeNull()) return false;
      out += "null";
      return true;
    default: {
      std::string_view lit;
      if (!r.ReadNumber(lit)) return false;
      out += lit;
      return true;
    }
  }
}
}  // namespace

bool Compact(std::string& out, std::string_view json) {
  Reader r(json, Mode::kLenient);
  std::string buf;
  if (!CompactValue(r, out, buf)) return false;
  return static_cast<bool>(r.Finish());
}

bool Valid(std::string_view text) {
  Reader r(text, Mode::kLenient);
  if (!r.SkipValue()) return false;
  return static_cast<bool>(r.Finish());
}

namespace detail {
bool NameMatchesFold(std::string_view field, std::string_view key) { return text::EqualFoldAscii(field, key); }
}  // namespace detail

}  // namespace zek::json
