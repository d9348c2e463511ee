// Errors as values: a text, an optional cause, an optional sentinel identity
// and an optional typed payload. Expected outcomes are returned through
// Result<T>, never thrown.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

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

template <>
struct fmt::formatter<zek::Error> : fmt::formatter<std::string_view> {
  auto format(const zek::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
template <>
struct fmt::formatter<zek::Sentinel> : fmt::formatter<std::string_view> {
  auto format(const zek::Sentinel& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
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
