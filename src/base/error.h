// Errors as values: a text, an optional cause, an optional sentinel identity
// and an optional typed payload.
//
// How an operation reports failure:
// - An operation that can fail returns Result<T> (a value or an Error) or
//   Status (nothing or an Error). Both are [[nodiscard]]: every caller looks
//   at the outcome, passes it on (ZEK_TRY), or drops it on purpose with
//   (void) and a comment saying why.
// - No value beside an error (std::pair<T, Error>), no error out-parameter,
//   no bool-plus-errno. A result that is useful beside a failure belongs in
//   the error (Error::Typed) or in a record of its own whose member says how
//   it went (as engine::Outcome does).
// - Fixed conditions are sentinels, recognised with Is through any wrapping;
//   a failure that carries data is a typed error, found with As<T>.
// - Texts are lower case with the area first ("store: not found"); Wrap and
//   Errorf add context and keep the cause's identity.
// - Exceptions from libraries are caught at the module boundary and turned
//   into errors; none crosses a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/core.h>

namespace zek {

// A fixed error condition, compared by identity. Declare as
//   inline const Sentinel kNotFound{"store: not found"};
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// An immutable, cheap-to-copy error value. A default-constructed Error is
// "no error" (false in a boolean test).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text);
  // The sentinel itself, as an error.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return node_ != nullptr; }
  // The full text ("" for no error).
  const std::string& Text() const;
  // The wrapped error, or no error.
  Error Cause() const;
  const Sentinel* SentinelOf() const;

  // An error with the given full text whose cause is `cause`: identity and
  // typed payloads of the cause stay visible through Is and As.
  static Error WithCause(std::string text, Error cause);

  // An error carrying a typed payload, found again by As<T>.
  template <typename T>
  static Error Typed(T payload, std::string text, Error cause = {}) {
    auto p = std::make_shared<const T>(std::move(payload));
    return MakeTyped(std::move(text), std::move(cause), std::shared_ptr<const void>(p, p.get()), &typeid(T));
  }

  // Looks through this error and every cause for a payload of type T.
  template <typename T>
  const T* As() const {
    const void* p = FindPayload(typeid(T));
    return static_cast<const T*>(p);
  }

 private:
  struct Node;
  static Error MakeTyped(std::string text, Error cause, std::shared_ptr<const void> payload,
                         const std::type_info* type);
  const void* FindPayload(const std::type_info& type) const;
  std::shared_ptr<const Node> node_;
};

// True when err or any error it wraps is the sentinel.
bool Is(const Error& err, const Sentinel& s);
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// "context: <cause text>", keeping the cause's identity.
Error Wrap(const Error& cause, std::string_view context);
// Like fmt::format, but a wrapped error's identity is kept: the first Error or
// Sentinel argument is the cause (Go's "%w").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// A plain error with a formatted text.
template <typename... Args>
Error NewError(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or an error: std::expected that must not be ignored. It converts
// from std::expected, which and_then, transform and the like return.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
// Nothing or an error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline Status Ok() { return {}; }

// The error of a failed Result/Status, or no error.
template <typename T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

namespace detail {
template <typename T>
void PickCause(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out) out = v;
  } else if constexpr (std::is_same_v<std::decay_t<T>, Sentinel>) {
    if (!out) out = Error(v);
  }
}
}  // namespace detail

}  // namespace zek

namespace zek::detail {
// Formats an error or a sentinel as its text ("{}" only; no format spec).
struct TextFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  static auto Put(std::string_view text, fmt::format_context& ctx) {
    auto out = ctx.out();
    for (char c : text) *out++ = c;
    return out;
  }
};
}  // namespace zek::detail

template <>
struct fmt::formatter<zek::Error> : zek::detail::TextFormatter {
  auto format(const zek::Error& e, format_context& ctx) const { return Put(e.Text(), ctx); }
};
template <>
struct fmt::formatter<zek::Sentinel> : zek::detail::TextFormatter {
  auto format(const zek::Sentinel& e, format_context& ctx) const { return Put(e.Text(), ctx); }
};

namespace zek {
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::PickCause(cause, args), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (cause) return Error::WithCause(std::move(text), std::move(cause));
  return Error(std::move(text));
}
}  // namespace zek

// Evaluates a Result/Status expression; on failure returns its error from the
// enclosing function (which must return a Result or Status); otherwise yields
// the value.
// An lvalue argument is copied from, never moved from.
#define ZEK_TRY(expr)                                                                            \
  ({                                                                                             \
    auto&& zek_try_r_ = (expr);                                                                  \
    if (!zek_try_r_) return ::zek::Fail(std::forward<decltype(zek_try_r_)>(zek_try_r_).error()); \
    std::forward<decltype(zek_try_r_)>(zek_try_r_).value();                                      \
  })
