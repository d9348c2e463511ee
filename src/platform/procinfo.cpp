/*
 * Reads facts about processes and TCP sockets out of the text of /proc. Stat lines are parsed into
 * state, parent and start time, which serve both the inspection of one process and the snapshot of
 * them all. The search for socket owners has two stages: matching rows of the kernel's TCP tables
 * give inode numbers, which are then compared with the descriptor links of the listed processes.
 * No result is kept between calls, so an answer describes the moment of reading and may be out of
 * date when the caller uses it.
 */
#include "platform/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"

namespace zek::platform {
namespace {

constexpr size_t kMaxTable = size_t{16} << 20;

const Sentinel kProcessEnded{"process ended"};

// The fields of /proc/<pid>/stat after the command name: [0] state,
// [1] parent, ... [19] start time.
struct StatFields {
  char state = 0;
  uint32_t parent = 0;
  uint64_t start = 0;
};

// Succeeds only when the whole text is one number that fits T: from_chars stops at the first
// foreign character, so p must have reached the end. "12a" fails but leaves 12 in out, so use out
// only after true.
template <typename T>
bool ParseNum(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string ProcPath(uint32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A small file of /proc in one read (a stat line is well under 4 KiB).
Result<std::string> ReadSmall(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  char buf[4096];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return Fail(PathError("read", path, errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<StatFields> ReadStat(uint32_t pid) {
  auto text = ZEK_TRY(ReadSmall(ProcPath(pid, "stat")));
  // The command name may hold blanks and parentheses: the fields begin
  // after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return Fail(NewError("stat of {}: malformed", pid));
  // For "7 (a) b) S 1 ..." the rest is " S 1 ...", which makes f[0] the state "S" and f[1] the
  // parent "1".
  std::string_view rest = std::string_view(text).substr(close + 1);
  std::vector<std::string_view> f;
  size_t i = 0;
  // Twenty fields are enough, since the start time at index 19 is the last one used.
  while (i < rest.size() && f.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    // Steps over the blank or newline that ended the field; at the end of the text i passes
    // rest.size(), which ends the loop.
    i = j + 1;
  }
  StatFields s;
  if (f.size() < 20 || f[0].size() != 1 || !ParseNum(f[1], s.parent) || !ParseNum(f[19], s.start)) {
    return Fail(NewError("stat of {}: malformed", pid));
  }
  s.state = f[0][0];
  return s;
}

// A zombie keeps its /proc entry and a readable stat until it is reaped, so the entry alone does
// not prove that a process runs.
bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool AllDigits(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The numeric entries of /proc.
Result<std::vector<uint32_t>> Pids() {
  std::vector<uint32_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail(PathError("open", "/proc", errno));
  while (dirent* e = ::readdir(d)) {
    uint32_t pid = 0;
    // The digit test drops entries such as "self"; ParseNum also refuses a number that does not
    // fit 32 bits.
    if (AllDigits(e->d_name) && ParseNum(std::string_view(e->d_name), pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// "0100007F" (IPv4) or 32 hex digits (IPv6): 32-bit words as the kernel
// prints them, each in this machine's byte order.
bool ParseTableAddr(std::string_view hex, std::array<uint8_t, 16>& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  out = {};
  uint8_t* dst = out.data();
  if (hex.size() == 8) {
    // An IPv4 address is put in the mapped form: ten zero bytes, two of 0xff, then the address
    // from byte 12. Rows of both tables can so be compared with a TcpEnd byte by byte.
    out[10] = out[11] = 0xff;
    dst += 12;
  }
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t v = 0;
    if (!ParseNum(hex.substr(w * 8, 8), v, 16)) return false;
    // Copying the word in native order undoes the kernel's printing. On a little-endian machine
    // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(dst + w * 4, &v, 4);
  }
  return true;
}

// Unlike the address, the port is a plain hex number that needs no byte swap: "0100007F:1F90" ends
// in port 8080. On failure out may be partly filled.
bool ParseTableEnd(std::string_view text, TcpEnd& out) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseTableAddr(text.substr(0, colon), out.addr) && ParseNum(text.substr(colon + 1), out.port, 16);
}

// Established, FIN-wait-1, FIN-wait-2, close-wait.
bool LiveState(std::string_view st) { return st == "01" || st == "04" || st == "05" || st == "08"; }

// The inodes of the table's live sockets whose own end is `self` and other
// end is `peer`.
void MatchRows(std::string_view table, const TcpEnd& self, const TcpEnd& peer, std::set<uint64_t>& inodes) {
  size_t pos = table.find('\n');  // the heading
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t end = table.find('\n', pos + 1);
    // A last line without a newline has end == npos, which takes the rest of the table and then
    // stops the loop through pos.
    std::string_view line = table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    std::string_view f[10];
    size_t n = 0, i = 0;
    while (i < line.size() && n < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f[n++] = line.substr(i, j - i);
      i = j;
    }
    // The fields used are 1 (own end), 2 (other end), 3 (state) and 9 (inode); a shorter row is
    // skipped rather than failing the scan.
    if (n < 10 || !LiveState(f[3])) continue;
    TcpEnd local, remote;
    if (!ParseTableEnd(f[1], local) || !ParseTableEnd(f[2], remote)) continue;
    if (local.addr != self.addr || local.port != self.port || remote.addr != peer.addr || remote.port != peer.port) {
      continue;
    }
    uint64_t inode = 0;
    // Inode 0 names no socket that a descriptor could link to, so such a row cannot lead to an
    // owner.
    if (ParseNum(f[9], inode) && inode != 0) inodes.insert(inode);
  }
}

// True when one of the process's descriptors is one of the sockets.
bool HoldsSocket(uint32_t pid, const std::set<std::string>& links) {
  OwnedFd dir(::open(ProcPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A process that has gone or may not be looked at counts as not holding the socket, so it does
  // not stop the search through the others.
  if (!dir.valid()) return false;
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return false;
  // From here the stream owns the descriptor and closedir closes it; without the release it would
  // be closed twice.
  dir.release();
  bool found = false;
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf);
    // readlinkat adds no terminator and cuts long targets silently, so a full buffer is not
    // trusted to be whole. The links sought have at most 29 characters ("socket:[", 20 digits,
    // "]") and fit easily.
    if (n > 0 && n < static_cast<ssize_t>(sizeof buf) && links.contains(std::string(buf, static_cast<size_t>(n)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool TcpEnd::IsV4() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr.data(), kMapped, 12) == 0;
}

Result<ProcessInfo> InspectProcess(uint32_t pid) {
  if (pid == 0) return Fail(NewError("process 0 cannot be inspected"));
  auto before = ZEK_TRY(ReadStat(pid));
  if (Ended(before.state)) return Fail(kProcessEnded);
  std::string exe = ProcPath(pid, "exe");
  std::string image(4096, '\0');
  ssize_t n = ::readlink(exe.c_str(), image.data(), image.size());
  if (n < 0) return Fail(PathError("readlink", exe, errno));
  // readlink cuts silently too: a result that fills all 4096 bytes may be incomplete and is
  // refused.
  if (static_cast<size_t>(n) >= image.size()) return Fail(NewError("readlink {}: image path too long", exe));
  image.resize(static_cast<size_t>(n));
  // The id may have passed to another process meanwhile.
  auto after = ZEK_TRY(ReadStat(pid));
  // Equal start times before and after the readlink tie the image to the process whose stamp is
  // returned.
  if (after.start != before.start) return Fail(kProcessEnded);
  if (Ended(after.state)) return Fail(kProcessEnded);
  return ProcessInfo{before.start, std::move(image)};
}

Result<std::vector<ProcPair>> ProcessSnapshot() {
  std::vector<ProcPair> out;
  for (uint32_t pid : ZEK_TRY(Pids())) {
    auto st = ReadStat(pid);
    if (st) out.push_back({pid, st->parent});
  }
  return out;
}

Result<std::string> ReadTcpTable(bool v6) {
  std::string path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  // Asks for one byte over the limit, so that a table of exactly 16 MiB passes and a longer one is
  // noticed instead of being cut.
  auto text = ZEK_TRY(ReadUpTo(fd.get(), kMaxTable + 1, path));
  if (text.size() > kMaxTable) return Fail(NewError("{}: table larger than 16 MiB", path));
  return text;
}

Result<std::vector<uint32_t>> TcpSocketOwners(const TcpEnd& self, const TcpEnd& peer, int* tables_read) {
  std::set<uint64_t> inodes;
  auto scan = [&](bool v6) -> Status {
    // Counted before the read, so a table that then fails to open counts too. The caller's counter
    // is added to, not reset.
    if (tables_read != nullptr) ++*tables_read;
    auto table = ZEK_TRY(ReadTcpTable(v6));
    MatchRows(table, self, peer, inodes);
    return Ok();
  };
  // An IPv4 connection may belong to an IPv6 socket (in the mapped form) as
  // well as to an IPv4 one.
  if (self.IsV4() && peer.IsV4()) ZEK_TRY(scan(false));
  ZEK_TRY(scan(true));
  std::vector<uint32_t> owners;
  if (inodes.empty()) return owners;
  std::set<std::string> links;
  // This is the text that readlink gives for a socket descriptor; HoldsSocket compares it whole.
  for (uint64_t i : inodes) links.insert("socket:[" + std::to_string(i) + "]");
  for (uint32_t pid : ZEK_TRY(Pids())) {
    // The search goes on after a hit, because a socket inherited through fork can have several
    // holders.
    if (HoldsSocket(pid, links)) owners.push_back(pid);
  }
  return owners;
}

}  // namespace zek::platform
