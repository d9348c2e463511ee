/*
 * Finds verification records in a list of folders and turns the sign-in isolation results into
 * warnings per vendor. Queries go through Records, which lists the folders, reads and decodes the
 * matching files and sorts what remains. IsolationVerified scans that list, and IsolationWarnings
 * calls it for each distinct vendor, so the folders are read again each time. A file that fails at
 * some step is skipped, and the caller sees no error for it.
 */
#include "verify/verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "base/text.h"

namespace zek::verify {
namespace {

// The folder's entry names in byte order; empty when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting here makes the choice between several records of one vendor
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The content of a regular file of at most kMaxRecordBytes; nothing for a
// folder, a FIFO, a device, a larger or an unreadable file. The file is
// opened without blocking, so a FIFO never stalls the reader.
std::optional<std::string> ReadRecordFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  // Type and size are checked on the open descriptor, not on the path, so the file that was
  // checked is the file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxRecordBytes)) {
    std::string buf;
    char chunk[8192];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      if (buf.size() > kMaxRecordBytes) {  // grew while being read
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(buf);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::shared_ptr<Reader> Reader::New(std::string_view data_dir, std::string_view extra) {
  std::vector<std::string> dirs;
  if (!data_dir.empty()) dirs.push_back(std::string(data_dir) + "/verify");
  if (!extra.empty()) dirs.emplace_back(extra);
  return std::make_shared<Reader>(std::move(dirs));
}

json::List<Record> Reader::Records() {
  // Held during all the file reading. The mutex is not recursive, so code that calls Records must
  // not hold it.
  std::lock_guard lock(mu_);
  auto out = json::List<Record>::Empty();
  for (const auto& dir : dirs_) {
    for (const auto& name : ListNames(dir)) {
      if (!text::HasPrefix(name, "V-") || !text::HasSuffix(name, ".json")) continue;
      std::string path = dir + "/" + name;
      auto content = ReadRecordFile(path);
      if (!content) continue;
      Record r;
      if (!json::Read(*content, r) || r.Item.empty()) continue;
      // Set after decoding, because "path" is also a JSON field and the file's own value must not
      // survive.
      r.Path = path;
      out.push_back(std::move(r));
    }
  }
  // The sort is stable, so records with equal item and vendor stay in folder order, then file-name
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a.Item != b.Item ? a.Item < b.Item : a.Vendor < b.Vendor;
  });
  return out;
}

std::pair<Record, bool> Reader::IsolationVerified(std::string_view vendor) {
  for (auto& r : Records()) {
    // A failing record does not cancel a passing one: the scan goes on until a PASS is found.
    if (r.Item == kIsolationItem && r.Vendor == vendor && text::EqualFold(r.Result, "PASS"))
      return {std::move(r), true};
  }
  return {Record{}, false};
}

json::List<Warning> Reader::IsolationWarnings(const std::vector<std::string>& vendors) {
  auto out = json::List<Warning>::Empty();
  std::set<std::string, std::less<>> seen;
  for (const auto& v : vendors) {
    if (!seen.insert(v).second) continue;
    if (IsolationVerified(v).second) continue;
    out.push_back(Warning{v, std::string(kIsolationItem), std::string(kIsolationReason), false});
  }
  return out;
}

ZEK_JSON_CODEC_DEFINE(Warning)

ZEK_JSON_CODEC_DEFINE(Record)

}  // namespace zek::verify
