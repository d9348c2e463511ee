// secret protect / unprotect: filters from stdin to stdout.
#include <cstdio>

#include "base/codec.h"
#include "base/text.h"
#include "secret/secret.h"
#include "zekdev.h"

namespace {

// The clear text on stdin, byte for byte; prints the protected text as one
// line.
int Protect(zekdev::Args&) {
  std::string clear = zekdev::ReadStdin();
  auto p = zek::secret::Protect(clear);
  zek::Wipe(clear);
  if (!p) return zekdev::Fail(p.error().Text());
  zekdev::PrintLine(*p);
  return 0;
}

// A protected text on stdin (surrounding white space ignored); writes the
// clear text exactly, without a line feed.
int Unprotect(zekdev::Args&) {
  std::string in = zekdev::ReadStdin();
  auto clear = zek::secret::Unprotect(zek::text::TrimSpace(in));
  if (!clear) return zekdev::Fail(clear.error().Text());
  std::fwrite(clear->data(), 1, clear->size(), stdout);
  std::fflush(stdout);
  zek::Wipe(*clear);
  return 0;
}

ZEKDEV_COMMAND("secret protect", "< clear-text", Protect);
ZEKDEV_COMMAND("secret unprotect", "< protected-text", Unprotect);

}  // namespace
