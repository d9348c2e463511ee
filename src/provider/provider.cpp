/*
 * Checks vendor, channel and speed names against fixed lists through one shared helper, and builds
 * binding validation on those parsers. It also defines the JSON codecs of the value types.
 */
#include "provider/provider.h"

#include <algorithm>

#include "base/format.h"

namespace zek::provider {

namespace {
template <size_t N>
Result<std::string> ParseOneOf(std::string_view s, const std::array<std::string_view, N>& allowed,
                               const Sentinel& err) {
  for (auto v : allowed) {
    // Returns an owned copy, so the result doesn't depend on the caller's view.
    if (v == s) return std::string(v);
  }
  return Fail(Errorf("{}: {}", err, Quote(s)));
}
}  // namespace

Result<Vendor> ParseVendor(std::string_view s) { return ParseOneOf(s, AllVendors, ErrUnknownVendor); }

Result<Channel> ParseChannel(std::string_view s) {
  static constexpr std::array<std::string_view, 2> kChannels{kChannelAPI, kChannelSub};
  return ParseOneOf(s, kChannels, ErrUnknownChannel);
}

Result<Speed> ParseSpeed(std::string_view s) { return ParseOneOf(s, AllSpeeds, ErrUnknownSpeed); }

// Decided by exclusion, so an unknown or empty vendor also gives true; parse the name first where
// that matters.
bool SupportsSubscription(std::string_view vendor) { return vendor != kDeepSeek; }

Status Binding::Validate() const {
  // Checks stop at the first failure, so a bad vendor is reported before a bad speed or an empty
  // model.
  ZEK_TRY(ParseVendor(Vendor));
  ZEK_TRY(ParseSpeed(Speed));
  if (Model.empty()) return Fail(ErrModelEmpty);
  return Ok();
}

bool Account::ModelDisabled(std::string_view model_id) const {
  return std::find(DisabledModels.begin(), DisabledModels.end(), model_id) != DisabledModels.end();
}

ZEK_JSON_CODEC_DEFINE(Account)
ZEK_JSON_CODEC_DEFINE(Auth)
ZEK_JSON_CODEC_DEFINE(Binding)
ZEK_JSON_CODEC_DEFINE(Meter)

ZEK_JSON_CODEC_DEFINE(VendorInfo)

}  // namespace zek::provider
