// Media identification: the kind from the first bytes, an image's size from
// its header, and the SHA-256 of the whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/internal.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "writegate/writegate.h"

namespace zek::media {
namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr unsigned char kEBML[4] = {0x1A, 0x45, 0xDF, 0xA3};

uint32_t BigEndian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads a file front to back through a small buffer.
class ByteReader {
 public:
  ByteReader(int fd, off_t start) : fd_(fd), off_(start) {}
  // The next byte, or -1 at the end or on a read failure.
  int Next() {
    if (pos_ == len_ && !Fill()) return -1;
    return buf_[pos_++];
  }
  bool Read(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int b = Next();
      if (b < 0) return false;
      out[i] = static_cast<unsigned char>(b);
    }
    return true;
  }
  void Skip(size_t n) {
    size_t here = std::min(n, len_ - pos_);
    pos_ += here;
    off_ += static_cast<off_t>(n - here);
  }

 private:
  bool Fill() {
    for (;;) {
      ssize_t n = ::pread(fd_, buf_, sizeof buf_, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off_ += n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }
  int fd_;
  off_t off_;
  unsigned char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

struct Size {
  uint32_t width = 0, height = 0;
};

// The IHDR chunk right after the signature.
bool PNGSize(int fd, Size& out) {
  unsigned char h[24];
  ByteReader r(fd, 0);
  if (!r.Read(h, sizeof h)) return false;
  if (BigEndian(h + 8, 4) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return false;
  out = {BigEndian(h + 16, 4), BigEndian(h + 20, 4)};
  return true;
}

// The first start-of-frame segment of any kind (baseline, extended,
// progressive, lossless, arithmetic), stepping over every other segment.
bool JPEGSize(int fd, Size& out) {
  ByteReader r(fd, 2);
  for (;;) {
    if (r.Next() != 0xFF) return false;
    int marker = r.Next();
    while (marker == 0xFF) marker = r.Next();  // fill bytes
    if (marker < 0) return false;
    // Markers without a segment.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    // The image data or its end before any frame header.
    if (marker == 0xD9 || marker == 0xDA) return false;
    unsigned char len[2];
    if (!r.Read(len, 2)) return false;
    size_t length = BigEndian(len, 2);
    if (length < 2) return false;
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      unsigned char f[5];  // precision, height, width
      if (length < 2 + sizeof f || !r.Read(f, sizeof f)) return false;
      out = {BigEndian(f + 3, 2), BigEndian(f + 1, 2)};
      return true;
    }
    r.Skip(length - 2);
  }
}

}  // namespace

Result<workflow::Media> Identify(int fd, std::string_view rel) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(platform::PathError("stat", rel, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < kMinMediaBytes || st.st_size > kMaxMediaBytes) {
    return Fail(workflow::ErrInvalid);
  }
  unsigned char head[16] = {};
  ByteReader r(fd, 0);
  size_t got = 0;
  for (int b; got < sizeof head && (b = r.Next()) >= 0;) head[got++] = static_cast<unsigned char>(b);

  workflow::Media m{.Path = std::string(rel)};
  bool png = got >= 8 && std::memcmp(head, kPNGSignature, 8) == 0;
  bool jpeg = got >= 2 && head[0] == 0xFF && head[1] == 0xD8;
  if (png || jpeg) {
    Size size;
    if (!(png ? PNGSize(fd, size) : JPEGSize(fd, size))) return Fail(workflow::ErrInvalid);
    if (size.width < 1 || size.width > kMaxImageSide || size.height < 1 || size.height > kMaxImageSide) {
      return Fail(workflow::ErrInvalid);
    }
    m.Kind = kImage;
  } else if ((got >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) || (got >= 4 && std::memcmp(head, kEBML, 4) == 0)) {
    m.Kind = kVideo;
  } else {
    return Fail(ErrFormat);
  }

  // The whole file from its start; its length must still be the size seen.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(workflow::ErrInvalid);
  auto d = platform::HashUpTo(fd, kMaxMediaBytes + 1, rel);
  if (!d || d->Size != st.st_size) return Fail(workflow::ErrInvalid);
  m.SHA256 = d->SHA256;
  m.Size = d->Size;
  return m;
}

Result<platform::OwnedFd> OpenMedia(const platform::RootDir& root, std::string_view rel) {
  if (!writegate::ValidatePath(rel)) return Fail(workflow::ErrInvalid);
  // Not blocking on a FIFO: it is refused as not a regular file.
  return root.OpenFile(rel, O_RDONLY | O_NONBLOCK);
}

Result<workflow::Media> Snapshot(const std::string& root, std::string_view rel) {
  auto dir = ZEK_TRY(platform::RootDir::Open(root));
  auto fd = ZEK_TRY(OpenMedia(dir, rel));
  return Identify(fd.get(), rel);
}

}  // namespace zek::media
