// Data protection for the current user: secrets sealed with a per-user
// master key so that only the same user on the same machine opens them.
//
// The key is 32 random bytes in $XDG_CONFIG_HOME/zek/master.key (default
// ~/.config/zek/master.key). The folder is 0700 and the file 0600, both owned
// by the user; anything else is refused rather than repaired. The key is
// created once, atomically, and never replaced: processes starting at the
// same moment all end up with the one key that was linked into place first.
//
// A sealed blob is AES-256-GCM: one format byte, a random 96-bit nonce, the
// ciphertext and the 16-byte tag. The optional entropy is bound as
// associated data: a blob opens only with the same entropy.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::platform {

// The backend's name as reported to users.
inline constexpr std::string_view kDataProtectBackend = "keyfile";

// A blob that does not open with this user's key and the given entropy:
// made by another user, on another machine, with other entropy, or damaged.
inline const Sentinel kDataUndecryptable{"dataprotect: the data cannot be decrypted with this user's key"};

// Largest input accepted by ProtectData.
inline constexpr size_t kDataProtectMaxBytes = size_t{64} << 20;

// Seals data (may be empty) for the current user. Errors name the key file
// or the failing step, never the data.
Result<std::string> ProtectData(std::string_view data, std::string_view entropy = {});

// Opens a blob made by ProtectData with the same entropy. Fails with
// kDataUndecryptable (identity kept through wraps) when it does not open, or
// with a key-file error.
Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy = {});

// The master key's path for the current environment (the folder is not
// created).
Result<std::string> MasterKeyPath();

}  // namespace zek::platform
