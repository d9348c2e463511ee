// The secure-network client's errors: fixed values compared by identity,
// whose texts are the lower-case codes the mail network manager passes on
// with the prefix "VPN_". Transport causes are never passed on.
#pragma once

#include "base/error.h"

namespace zek::vpnclient {

inline const Sentinel kInvalidConfiguration{"invalid_configuration"};
inline const Sentinel kAuthenticationRequired{"authentication_required"};
inline const Sentinel kGatewayUnavailable{"gateway_unavailable"};
inline const Sentinel kRequestDenied{"request_denied"};
inline const Sentinel kQuotaUnavailable{"quota_unavailable"};
inline const Sentinel kDeviceLimit{"device_limit"};
inline const Sentinel kNoReleasePublished{"no_release_published"};
inline const Sentinel kUpdateTrustFailed{"update_trust_failed"};

}  // namespace zek::vpnclient
