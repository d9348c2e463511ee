// artifact put, read, html: the workbench's artifact repository.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "artifact/artifact.h"
#include "base/json.h"
#include "platform/files.h"
#include "zekdev.h"

namespace {

namespace json = zek::json;

// Parses --version as a whole decimal number. strtoll leaves end at the first character it did not
// take, so "12x" stops at 'x' and is refused; an empty string would leave end at the terminator
// and needs its own test.
bool Version(const zekdev::Args& a, int64_t& v) {
  std::string s = a.Require("version");
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0';
}

int Put(zekdev::Args& a) {
  int64_t version = 0;
  if (!Version(a, version)) return zekdev::Fail("bad --version");
  zek::artifact::Repository repo{a.Require("dir")};
  // Standard input is read only once the version has parsed; the record printed below is JSON of
  // the kind Read takes in --file.
  auto f = repo.Put(a.Require("key"), version, a.Require("name"), a.Get("mime", ""), zekdev::ReadStdin());
  if (!f) return zekdev::PrintError(f.error().Text());
  zekdev::PrintLine(json::Write(*f));
  return 0;
}

// Reads the file a File record (JSON in --file) names and writes its bytes
// to a new file at --out.
int Read(zekdev::Args& a) {
  int64_t version = 0;
  if (!Version(a, version)) return zekdev::Fail("bad --version");
  auto record = zek::platform::ReadFile(a.Require("file"));
  if (!record) return zekdev::Fail(record.error().Text());
  zek::workflow::File file;
  if (auto st = json::Read(*record, file); !st) return zekdev::Fail(st.error().Text());
  zek::artifact::Repository repo{a.Require("dir")};
  // Key and version come from the command line again, not from the record.
  auto content = repo.Read(a.Require("key"), version, file);
  if (!content) return zekdev::PrintError(content.error().Text());
  std::string out = a.Require("out");
  // O_EXCL makes an existing file or link at --out an error, so nothing is overwritten. Opening
  // after the repository read means a refused read leaves no empty file.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return zekdev::Fail("cannot create " + out);
  auto st = zek::platform::WriteAll(fd, *content, out);
  // close comes first in the condition so that it runs even after a failed write, and its own
  // error counts as a failed write.
  if (::close(fd) != 0 || !st) return zekdev::Fail("cannot write " + out);
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"out", out}}));
  return 0;
}

// Needs no repository: the body comes from standard input and the page is printed as a JSON
// string.
int HTML(zekdev::Args& a) {
  std::string page = zek::artifact::HTML(a.Require("title"), zekdev::ReadStdin());
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"html", page}}));
  return 0;
}

ZEKDEV_COMMAND("artifact put", "--dir D --key K --version N --name NAME [--mime M] < bytes", Put);
ZEKDEV_COMMAND("artifact read", "--dir D --key K --version N --file FILE.json --out PATH", Read);
ZEKDEV_COMMAND("artifact html", "--title T < body", HTML);

}  // namespace
