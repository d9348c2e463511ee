/*
 * Seals and opens byte strings with AES-256-GCM under a key kept in a file of the current user.
 * ProtectData and UnprotectData both go through LoadKey, which works out the folder from the
 * environment, checks it, and reads the key relative to the open folder descriptor. Sealing lets
 * LoadKey create a missing folder and key, while opening treats a missing key as data that cannot
 * be decrypted. The key is read from disk on every call and held in a local Key, so calls share no
 * state but the file itself.
 */
#include "platform/dataprotect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/codec.h"
#include "platform/fd.h"

namespace zek::platform {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// First byte of every blob. UnprotectData refuses any other value, so a change of layout needs a
// new number here.
constexpr unsigned char kFormat = 1;
// 1 + 12 + 16 = 29 bytes added to the data. Empty data therefore seals to 29 bytes, which is also
// the shortest blob UnprotectData accepts.
constexpr size_t kOverhead = 1 + kNonceBytes + kTagBytes;
constexpr const char* kKeyName = "master.key";

std::string ErrnoText(int err) { return std::strerror(err); }

// The key bytes, wiped when released.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { Wipe(bytes.data(), bytes.size()); }
};

// Tries XDG_CONFIG_HOME, then HOME, then the password database, and takes the first absolute path.
// Unset, empty and relative values fall through to the next source.
Result<std::string> ConfigBase() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // Looks up the effective user, the same identity the ownership checks in OpenFolder and ReadKey
  // compare against. getpwuid_r returns 0 with a null result when there is no entry, so both are
  // tested.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.config";
  }
  return Fail(Error("dataprotect: no home folder to keep the master key in"));
}

Result<std::string> KeyFolder() {
  // Trailing slashes are dropped so that "/cfg//" and "/cfg" give the same "/cfg/zek". The size
  // test keeps a base of "/" from becoming empty.
  std::string base = ZEK_TRY(ConfigBase());
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/zek";
}

// mkdir -p for the parents of the key folder (ordinary folders).
Status MakeParents(const std::string& path) {
  // Cuts the path at each slash and at its end: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
  // Starting at 1 skips the leading slash, which would give an empty name.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // EEXIST is the normal case for most parents, and also covers another process making the same
    // folder in between.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(NewError("dataprotect: cannot create {}: {}", part, ErrnoText(errno)));
    }
  }
  return Ok();
}

// Opens the key folder, creating it (0700 whatever the umask) when `create`
// is set. Refuses a folder that is a link, not owned by the user, or open to
// group or others. Returns -1 when the folder is absent and not created.
Result<int> OpenFolder(const std::string& dir, bool create) {
  if (create) {
    auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) ZEK_TRY(MakeParents(dir.substr(0, slash)));
    // The mode is changed just for a folder made here. One that already existed falls to the
    // EEXIST branch and must pass the checks below as it stands.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the mode is set exactly.
      if (::chmod(dir.c_str(), 0700) != 0) {
        return Fail(NewError("dataprotect: cannot set the mode of {}: {}", dir, ErrnoText(errno)));
      }
    } else if (errno != EEXIST) {
      return Fail(NewError("dataprotect: cannot create {}: {}", dir, ErrnoText(errno)));
    }
  }
  // O_NOFOLLOW covers the last path component alone, so links higher up, such as a linked home,
  // still work.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && !create) return -1;
    if (err == ELOOP || err == ENOTDIR) return Fail(NewError("dataprotect: key folder {} is not a plain folder", dir));
    return Fail(NewError("dataprotect: cannot open key folder {}: {}", dir, ErrnoText(err)));
  }
  OwnedFd guard(fd);
  struct stat st {};
  // Inspects the open descriptor rather than the path. The folder that passes the checks is then
  // the one the later openat and linkat calls use, even if the path is swapped meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(NewError("dataprotect: cannot inspect {}: {}", dir, ErrnoText(errno)));
  if (st.st_uid != ::geteuid()) return Fail(NewError("dataprotect: key folder {} belongs to another user", dir));
  // Any group or other bit is enough to refuse: 0755 & 077 is 055, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    return Fail(NewError("dataprotect: key folder {} is open to other users (mode {:04o}, want 0700)", dir,
                         st.st_mode & 07777));
  }
  // Ownership passes to the caller here. Every earlier return lets the guard close the descriptor.
  return guard.release();
}

// Reads the key file in the folder. Returns false when it does not exist.
Result<bool> ReadKey(int dirfd, const std::string& path, Key& key) {
  // O_NONBLOCK: a FIFO in the key's place must not hold the open up.
  int fd = ::openat(dirfd, kKeyName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return false;
    if (err == ELOOP) return Fail(NewError("dataprotect: key file {} is a link", path));
    return Fail(NewError("dataprotect: cannot open key file {}: {}", path, ErrnoText(err)));
  }
  OwnedFd guard(fd);
  struct stat st {};
  // As with the folder, the checks look at the opened file, so the file inspected is the file
  // read.
  if (::fstat(fd, &st) != 0) return Fail(NewError("dataprotect: cannot inspect {}: {}", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(NewError("dataprotect: key file {} is not a regular file", path));
  if (st.st_uid != ::geteuid()) return Fail(NewError("dataprotect: key file {} belongs to another user", path));
  // Another name of the same file, elsewhere, could be read or replaced
  // where the folder's protection does not reach.
  if (st.st_nlink != 1) {
    return Fail(NewError("dataprotect: key file {} has other names ({} hard links)", path,
                         static_cast<unsigned long long>(st.st_nlink)));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(
        NewError("dataprotect: key file {} is open to other users (mode {:04o}, want 0600)", path, st.st_mode & 07777));
  }
  // Checked before reading, so a file that is too long is refused as well instead of having its
  // first 32 bytes taken as the key.
  if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    return Fail(NewError("dataprotect: key file {} is damaged (size {}, want {})", path,
                         static_cast<long long>(st.st_size), kKeyBytes));
  }
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal, so it repeats until all
  // 32 are in. A zero here means the file shrank after the size check.
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(NewError("dataprotect: cannot read key file {}: {}", path, ErrnoText(errno)));
    if (n == 0) return Fail(NewError("dataprotect: key file {} is damaged (short read)", path));
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new key to a private file without a name (or, where the file
// system has no such files, a temporary one) and links it into place, so
// the key never has a second name a reader could see. A key that another
// process linked first wins; ours is discarded.
Status CreateKey(int dirfd, const std::string& dir) {
  // Stays empty when the unnamed file works, and so also tells the steps below which way the file
  // was made.
  std::string tmp;
  int fd = ::openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) {
    tmp = std::string(kKeyName) + ".tmp-" + std::to_string(::getpid()) + "-" + HexEncode(RandomBytes(8));
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Fail(NewError("dataprotect: cannot create a key file in {}: {}", dir, ErrnoText(errno)));
  // The steps run in a lambda so that each failure return still reaches the unlink below. The
  // descriptor is closed and the key copy wiped by then too.
  Status st = [&]() -> Status {
    OwnedFd guard(fd);
    // The mode given to openat is cut by the umask: 0277 would leave 0400. This sets exactly 0600
    // before the file gets its final name.
    if (::fchmod(fd, 0600) != 0) {
      return Fail(NewError("dataprotect: cannot set the mode of a key file in {}: {}", dir, ErrnoText(errno)));
    }
    Key key;
    if (!FillRandom(key.bytes.data(), key.bytes.size())) {
      return Fail(Error("dataprotect: the random source failed"));
    }
    size_t put = 0;
    while (put < kKeyBytes) {
      ssize_t n = ::write(fd, key.bytes.data() + put, kKeyBytes - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(NewError("dataprotect: cannot write a key file in {}: {}", dir, ErrnoText(errno)));
      put += static_cast<size_t>(n);
    }
    // The bytes are flushed before the link is made, so that a crash should not leave master.key
    // in place without its contents.
    if (::fsync(fd) != 0) {
      return Fail(NewError("dataprotect: cannot flush a key file in {}: {}", dir, ErrnoText(errno)));
    }
    // linkat fails with EEXIST rather than replacing an existing name, which is what lets the
    // first process win; a rename would overwrite its key. The unnamed file can be reached just
    // through its /proc entry, a link that AT_SYMLINK_FOLLOW makes linkat follow.
    int rc = tmp.empty() ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), dirfd, kKeyName,
                                    AT_SYMLINK_FOLLOW)
                         : ::linkat(dirfd, tmp.c_str(), dirfd, kKeyName, 0);
    if (rc != 0 && errno != EEXIST) {
      return Fail(NewError("dataprotect: cannot put the key file in place in {}: {}", dir, ErrnoText(errno)));
    }
    return Ok();
  }();
  // Runs on success and failure alike. After a successful link the file has two names, and ReadKey
  // accepts a link count of 1 and nothing else, so the temporary one has to go.
  if (!tmp.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);
  ::fsync(dirfd);
  return st;
}

// Loads the master key, creating it when `create` is set. Without `create`,
// a missing key is reported as kDataUndecryptable.
Status LoadKey(Key& key, bool create) {
  std::string dir = ZEK_TRY(KeyFolder());
  std::string path = dir + "/" + kKeyName;
  int dirfd = ZEK_TRY(OpenFolder(dir, create));
  if (dirfd < 0)
    return Fail(Error::WithCause(std::string(kDataUndecryptable.Text()) + " (no master key)", kDataUndecryptable));
  OwnedFd guard(dirfd);
  // The key used is the one read back from the folder, not the one CreateKey generated, so a
  // process that lost the race picks up the winner's key. A first use normally misses, creates,
  // and succeeds on the second pass; a key missing on three reads ends in the error below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool found = ZEK_TRY(ReadKey(dirfd, path, key));
    if (found) return Ok();
    if (!create) {
      return Fail(Error::WithCause(std::string(kDataUndecryptable.Text()) + " (no master key)", kDataUndecryptable));
    }
    ZEK_TRY(CreateKey(dirfd, dir));
  }
  return Fail(NewError("dataprotect: key file {} keeps disappearing", path));
}

// p may be null when allocation fails. Callers test it before use, and EVP_CIPHER_CTX_free accepts
// null.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> MasterKeyPath() {
  std::string dir = ZEK_TRY(KeyFolder());
  return dir + "/" + kKeyName;
}

Result<std::string> ProtectData(std::string_view data, std::string_view entropy) {
  // The 64 MiB limits also keep the casts to int in the cipher calls below from overflowing.
  if (data.size() > kDataProtectMaxBytes) return Fail(Error("dataprotect: data too large to protect"));
  if (entropy.size() > kDataProtectMaxBytes) return Fail(Error("dataprotect: entropy too large"));
  Key key;
  ZEK_TRY(LoadKey(key, true));

  // Sized once and filled in place. For 5 bytes of data the blob has 34: format at 0, nonce at 1
  // to 12, ciphertext at 13 to 17, tag at 18 to 33.
  std::string out(kOverhead + data.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kFormat;
  unsigned char* nonce = o + 1;
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + data.size();
  // The nonce must be fresh for each blob, since GCM loses its protection when a nonce repeats
  // under the same key.
  if (!FillRandom(nonce, kNonceBytes)) return Fail(Error("dataprotect: the random source failed"));

  CipherCtx c;
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, associated data (null output), data,
  // final, tag. The chain stops at the first failure.
  bool ok =
      c.p != nullptr && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      (entropy.empty() || EVP_EncryptUpdate(c.p, nullptr, &len, U(entropy), static_cast<int>(entropy.size())) == 1) &&
      (data.empty() || EVP_EncryptUpdate(c.p, body, &len, U(data), static_cast<int>(data.size())) == 1) &&
      EVP_EncryptFinal_ex(c.p, body + data.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) return Fail(Error("dataprotect: encryption failed"));
  return out;
}

Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy) {
  // The length test comes first: it makes blob[0] valid and keeps the subtraction from wrapping.
  // Malformed blobs are turned away before the key file is touched.
  if (blob.size() < kOverhead || static_cast<unsigned char>(blob[0]) != kFormat ||
      blob.size() - kOverhead > kDataProtectMaxBytes || entropy.size() > kDataProtectMaxBytes) {
    return Fail(kDataUndecryptable);
  }
  Key key;
  ZEK_TRY(LoadKey(key, false));

  const unsigned char* nonce = U(blob) + 1;
  const unsigned char* body = nonce + kNonceBytes;
  size_t n = blob.size() - kOverhead;
  // Copied out of the blob because the OpenSSL control call takes a non-const pointer.
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), body + n, kTagBytes);

  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  // Mirrors the sealing order, except that the expected tag is set before the final step, which
  // compares it.
  bool ok =
      c.p != nullptr && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      (entropy.empty() || EVP_DecryptUpdate(c.p, nullptr, &len, U(entropy), static_cast<int>(entropy.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(c.p, o, &len, body, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.p, o + n, &len) == 1;
  // GCM writes plaintext before the tag is checked, so what has been decrypted so far is
  // unverified and is wiped, not returned.
  if (!ok) {
    Wipe(out);
    return Fail(kDataUndecryptable);
  }
  return out;
}

}  // namespace zek::platform
