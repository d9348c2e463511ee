// The service table: every method the page may call, by service and method
// name, with its parameter count and a handler that takes the call's
// context and the JSON arguments. ServiceTable::Call carries a call
// through, once for every method:
//   1. the method is looked up (an unknown one fails the call);
//   2. the arguments must be one JSON array with exactly as many values as
//      the method has parameters (the context not counted);
//   3. each value is decoded into its parameter's type with the lenient
//      reader (unknown members ignored, missing ones left empty);
//   4. the method runs with the call's context;
//   5. a failure comes back as the error whose text the page receives
//      (converted with wrap unless the method passes its errors as they
//      are); a result as its canonical JSON text ("" for none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/errors.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace zek::app {

class Core;

// How a method's failures reach the page.
enum class Errors {
  kWrapped,  // through wrap (the rule for the core's services)
  kAsIs,     // unchanged (bare code texts of the mail and management services)
};

// A method's id on the page's bridge: the 32-bit FNV-1a hash of
// "zek/internal/app.<Service>.<Method>".
uint32_t MethodID(std::string_view service, std::string_view method);

// False for the few methods that are bound but that the page never calls.
bool CalledByPage(std::string_view service, std::string_view method);

// One callable method.
struct Method {
  std::string Service;     // "AppService"
  std::string Name;        // "Bootstrap"
  size_t Params = 0;       // the arguments the page sends
  bool HasContext = true;  // the method takes the call's context
  // Runs the call with exactly Params decoded-to-be values; returns the
  // result's JSON text ("" without result) or the error for the page.
  std::function<Result<std::string>(const Ctx&, const std::vector<json::Raw>&)> Call;
  uint32_t ID = 0;  // MethodID, set when the method is added

  // "Service.Method".
  std::string Qualified() const { return Service + "." + Name; }
};

class ServiceTable {
 public:
  explicit ServiceTable(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Core& core() const { return *core_; }
  // In registration order.
  const std::vector<Method>& Methods() const { return methods_; }
  const Method* Find(std::string_view service, std::string_view method) const;
  // By MethodID.
  const Method* FindID(uint32_t id) const;
  // Adds a method and sets its ID.
  void Add(Method m);

  // One call by name ("Service.Method" split in two) with the arguments as
  // a JSON array text.
  Result<std::string> Call(const Ctx& ctx, std::string_view service, std::string_view method,
                           std::string_view args_json) const;
  Result<std::string> Call(const Ctx& ctx, const Method& m, std::string_view args_json) const;

 private:
  std::shared_ptr<Core> core_;  // the services hold the core by reference
  std::vector<Method> methods_;
  std::unordered_map<uint32_t, size_t> index_;  // by ID
};

namespace detail {

template <typename F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<Result<T>> : std::true_type {};

// Decodes the arguments, runs fn and encodes what it returns.
template <bool kCtx, size_t kSkip, typename F, size_t... I>
Result<std::string> Invoke(Core& core, const Ctx& ctx, const F& fn, const std::vector<json::Raw>& raw,
                           const std::string& qualified, Errors errors, std::index_sequence<I...>) {
  using Args = typename FnTraits<F>::Args;
  using R = typename FnTraits<F>::Ret;
  std::tuple<std::decay_t<std::tuple_element_t<kSkip + I, Args>>...> values;
  zek::Error bad;
  (
      [&] {
        if (bad) return;
        if (auto st = json::Read(raw[I].bytes, std::get<I>(values)); !st) {
          bad = Errorf("{}: argument {}: {}", qualified, I + 1, st.error());
        }
      }(),
      ...);
  if (bad) return Fail(bad);
  auto call = [&]() -> R {
    if constexpr (kCtx) {
      return fn(core, ctx, std::move(std::get<I>(values))...);
    } else {
      return fn(core, std::move(std::get<I>(values))...);
    }
  };
  auto conv = [&](const zek::Error& e) { return errors == Errors::kWrapped ? wrap(e) : e; };
  if constexpr (std::is_void_v<R>) {
    call();
    return std::string();
  } else if constexpr (std::is_same_v<R, Status>) {
    if (auto st = call(); !st) return Fail(conv(st.error()));
    return std::string();
  } else if constexpr (IsExpected<R>::value) {
    auto r = call();
    if (!r) return Fail(conv(r.error()));
    return json::Write(*r);
  } else {
    return json::Write(call());
  }
}

}  // namespace detail

// The registration handle of one service, given to its Register function.
class ServiceBuilder {
 public:
  ServiceBuilder(ServiceTable& table, std::string service) : table_(table), service_(std::move(service)) {}

  Core& core() const { return table_.core(); }
  const std::string& Service() const { return service_; }

  // Adds a method. fn is called as fn(Core&, const Ctx&, args...) or, for a
  // method without context, fn(Core&, args...); each argument is decoded
  // from the page's JSON by its type (taken by value or const reference).
  // It returns Status, Result<T>, T (a method that cannot fail) or void.
  template <typename F>
  void Method(std::string_view name, F fn, Errors errors = Errors::kWrapped) {
    using Args = typename detail::FnTraits<F>::Args;
    static_assert(std::tuple_size_v<Args> >= 1 && std::is_same_v<std::tuple_element_t<0, Args>, Core&>,
                  "a method takes Core& first");
    constexpr bool kCtx = [] {
      if constexpr (std::tuple_size_v<Args> >= 2) {
        return std::is_same_v<std::tuple_element_t<1, Args>, const Ctx&>;
      } else {
        return false;
      }
    }();
    constexpr size_t kSkip = kCtx ? 2 : 1;
    constexpr size_t kParams = std::tuple_size_v<Args> - kSkip;
    Core* core = &table_.core();
    std::string qualified = service_ + "." + std::string(name);
    table_.Add(
        app::Method{service_, std::string(name), kParams, kCtx,
                    [core, fn = std::move(fn), errors, qualified](const Ctx& ctx, const std::vector<json::Raw>& raw) {
                      return detail::Invoke<kCtx, kSkip>(*core, ctx, fn, raw, qualified, errors,
                                                         std::make_index_sequence<kParams>{});
                    }});
  }

 private:
  ServiceTable& table_;
  std::string service_;
};

// The table of every service of services.h over the core, in registration
// order.
std::unique_ptr<ServiceTable> NewServiceTable(std::shared_ptr<Core> core);

}  // namespace zek::app
