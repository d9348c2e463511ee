// The small value types that name an AI engine everywhere: vendors,
// channels, speeds, bindings, vendor accounts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace zek::provider {

// A vendor id: one of AllVendors.
using Vendor = std::string;
// "api" (pay-as-you-go key) or "sub" (subscription through the vendor's CLI).
using Channel = std::string;
// "fast", "std" or "deep".
using Speed = std::string;

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kOpenAI = "openai";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kXAI = "xai";
inline constexpr std::string_view kDeepSeek = "deepseek";
// The fixed vendor order every vendor list keeps.
inline constexpr std::array<std::string_view, 5> AllVendors{kAnthropic, kOpenAI, kGoogle, kXAI, kDeepSeek};

inline constexpr std::string_view kChannelAPI = "api";
inline constexpr std::string_view kChannelSub = "sub";

inline constexpr std::string_view kSpeedFast = "fast";
inline constexpr std::string_view kSpeedStd = "std";
inline constexpr std::string_view kSpeedDeep = "deep";
inline constexpr std::array<std::string_view, 3> AllSpeeds{kSpeedFast, kSpeedStd, kSpeedDeep};

inline const Sentinel ErrUnknownVendor{"provider: unknown vendor"};
inline const Sentinel ErrUnknownChannel{"provider: unknown channel"};
inline const Sentinel ErrUnknownSpeed{"provider: unknown speed"};
inline const Sentinel ErrModelEmpty{"provider: model is empty"};

// Exact, case-sensitive parsers; a refusal wraps the fixed error with the
// input quoted ("provider: unknown vendor: \"Anthropic\"").
Result<Vendor> ParseVendor(std::string_view s);
Result<Channel> ParseChannel(std::string_view s);
Result<Speed> ParseSpeed(std::string_view s);
// False only for "deepseek".
bool SupportsSubscription(std::string_view vendor);

// What one engine call runs on.
struct Binding {
  provider::Vendor Vendor;
  std::string Model;
  provider::Speed Speed;
  std::string AccountID;

  // Vendor, model and account id all empty (the speed is not looked at).
  bool IsZero() const { return Vendor.empty() && Model.empty() && AccountID.empty(); }
  // Vendor and speed parse and the model is not empty.
  Status Validate() const;
  bool operator==(const Binding&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &Binding::Vendor), json::F("model", &Binding::Model),
                      json::F("speed", &Binding::Speed), json::F("accountId", &Binding::AccountID)};
  }
  ZEK_JSON_CODEC(Binding);
};

// Usage meter of an account, in the vendor's own terms.
struct Meter {
  std::string Kind;
  std::string Window;
  std::optional<int64_t> Percent;  // null when not known
  double Used = 0;
  double Cap = 0;
  double Left = 0;
  std::string Unit;
  std::string ResetNote;
  bool Estimated = false;
  std::string AsOf;
  bool operator==(const Meter&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("kind", &Meter::Kind),
                      json::F("window", &Meter::Window),
                      json::F("percent", &Meter::Percent),
                      json::F("used", &Meter::Used),
                      json::F("cap", &Meter::Cap),
                      json::F("left", &Meter::Left),
                      json::F("unit", &Meter::Unit),
                      json::F("resetNote", &Meter::ResetNote),
                      json::F("estimated", &Meter::Estimated),
                      json::F("asOf", &Meter::AsOf)};
  }
  ZEK_JSON_CODEC(Meter);
};

inline constexpr std::string_view kAuthUnknown = "unknown";
inline constexpr std::string_view kAuthLoggedIn = "logged_in";
inline constexpr std::string_view kAuthLoggedOut = "logged_out";
inline constexpr std::string_view kAuthNoCLI = "no_cli";

// Sign-in state of an account.
struct Auth {
  std::string State;
  std::string Detail;
  std::string CheckedAt;
  bool Verified = false;
  bool operator==(const Auth&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("state", &Auth::State), json::F("detail", &Auth::Detail),
                      json::F("checkedAt", &Auth::CheckedAt), json::F("verified", &Auth::Verified)};
  }
  ZEK_JSON_CODEC(Auth);
};

// One vendor account. The protected API key is never part of it; only its
// hint travels.
struct Account {
  std::string ID;
  std::string Name;
  provider::Vendor Vendor;
  provider::Channel Channel;
  std::string Plan;
  std::string Health;
  provider::Meter Meter;
  int64_t Order = 0;
  bool Sample = false;
  provider::Auth Auth;
  std::string SecretHint;
  std::string DefaultModel;
  provider::Speed DefaultSpeed;
  json::List<std::string> DisabledModels;
  std::string Identity;
  bool Pending = false;

  // True when DisabledModels holds the id exactly.
  bool ModelDisabled(std::string_view model_id) const;
  bool operator==(const Account&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Account::ID),
                      json::F("name", &Account::Name),
                      json::F("vendor", &Account::Vendor),
                      json::F("channel", &Account::Channel),
                      json::F("plan", &Account::Plan),
                      json::F("health", &Account::Health),
                      json::F("meter", &Account::Meter),
                      json::F("order", &Account::Order),
                      json::F("sample", &Account::Sample),
                      json::F("auth", &Account::Auth),
                      json::F("secretHint", &Account::SecretHint),
                      json::F("defaultModel", &Account::DefaultModel),
                      json::F("defaultSpeed", &Account::DefaultSpeed),
                      json::F("disabledModels", &Account::DisabledModels),
                      json::F("identity", &Account::Identity),
                      json::F("pending", &Account::Pending)};
  }
  ZEK_JSON_CODEC(Account);
};

// One vendor entry of the model catalog.
struct VendorInfo {
  provider::Vendor ID;
  std::string Name;
  std::string Color;
  std::string CLI;
  bool operator==(const VendorInfo&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &VendorInfo::ID), json::F("name", &VendorInfo::Name),
                      json::F("color", &VendorInfo::Color), json::F("cli", &VendorInfo::CLI)};
  }
  ZEK_JSON_CODEC(VendorInfo);
};

}  // namespace zek::provider
