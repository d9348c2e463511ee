/*
 * Exercises sealing and opening against real key files in a temporary folder. The fixture points
 * the environment at that folder, and tests switch to another config home through UseConfig to get
 * a different key or none. Cases cover round trips, file modes, the fallback to HOME, altered
 * blobs, key places that must be refused, and many processes racing to create the first key. Since
 * the key is reread on each call, a change on disk or in the environment takes effect at the very
 * next call.
 */
#include "platform/dataprotect.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

namespace fs = std::filesystem;

// Runs each test against its own home: $HOME and $XDG_CONFIG_HOME point into
// a fresh temporary folder and are restored afterwards.
class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { UseConfig(root_ + "/a"); }
  // HOME is set too, so that a fall back from XDG_CONFIG_HOME stays inside the temporary folder
  // instead of reaching the real home.
  void UseConfig(const std::string& dir) {
    env_.Set("HOME", root_ + "/home");
    env_.Set("XDG_CONFIG_HOME", dir);
  }
  std::string KeyFile(const std::string& config) const { return config + "/zek/master.key"; }
  // lstat reports a link's own mode rather than its target's, and the mask drops the file type
  // bits so the result compares directly with values like 0600.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Members are initialised in declaration order, so tmp_ must stay ahead of root_, which reads
  // its path.
  zek::testing::TempDir tmp_;
  const std::string root_ = tmp_.path();
  zek::testing::EnvGuard env_;
};

TEST_F(DataProtectTest, RoundTrips) {
  struct Case {
    std::string name, data, entropy;
  };
  // The explicit length of 11 keeps the leading zero byte, where a plain C string would end at
  // once. The entropy case below does the same with 21.
  std::string binary("\0\x01\xff\xfe\n\r zero", 11);
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "sk-live-0123456789abcdef", ""},
      {"binary", binary, ""},
      {"utf8", "密钥\nline two", ""},
      {"entropy", "device key", std::string("label\0purpose\0account", 21)},
      {"large", std::string(1 << 20, 'x'), "ctx"},
  };
  for (const auto& c : cases) {
    auto sealed = ProtectData(c.data, c.entropy);
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().Text();
    // Skipped for empty data, because find("") succeeds at position 0 and the check would fail.
    if (!c.data.empty()) {
      EXPECT_EQ(sealed->find(c.data), std::string::npos) << c.name;
    }
    auto opened = UnprotectData(*sealed, c.entropy);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().Text();
    EXPECT_EQ(*opened, c.data) << c.name;
  }
  // Fresh nonce each time: the same data seals differently.
  EXPECT_NE(*ProtectData("same"), *ProtectData("same"));
}

TEST_F(DataProtectTest, KeyFileAndFolderAreProtectedWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    // A new config home per mask makes each pass create its own folder and key. The name holds the
    // mask in decimal, so 0022 gives "umask18".
    std::string config = root_ + "/umask" + std::to_string(mask);
    UseConfig(config);
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    mode_t old = ::umask(mask);
    auto sealed = ProtectData("x");
    ::umask(old);
    ASSERT_TRUE(sealed) << mask << ": " << sealed.error().Text();
    EXPECT_EQ(ModeOf(config + "/zek"), 0700u) << mask;
    EXPECT_EQ(ModeOf(KeyFile(config)), 0600u) << mask;
    EXPECT_EQ(fs::file_size(KeyFile(config)), 32u);
    EXPECT_EQ(*MasterKeyPath(), KeyFile(config));
  }
}

TEST_F(DataProtectTest, DefaultsToDotConfigUnderHome) {
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(ProtectData("x"));
  EXPECT_TRUE(fs::exists(root_ + "/home/.config/zek/master.key"));
  // A relative XDG_CONFIG_HOME is not a valid base and is ignored.
  env_.Set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(*MasterKeyPath(), root_ + "/home/.config/zek/master.key");
}

TEST_F(DataProtectTest, OtherKeyOrEntropyOrDamageDoesNotOpen) {
  std::string a = root_ + "/a";
  // 10 bytes of data give a 39-byte blob, so the loop below reaches the format byte, nonce,
  // ciphertext and tag in turn.
  std::string sealed = *ProtectData("the secret", "ctx-1");

  // Wrong or missing entropy.
  EXPECT_TRUE(Is(UnprotectData(sealed, "ctx-2").error(), kDataUndecryptable));
  EXPECT_TRUE(Is(UnprotectData(sealed).error(), kDataUndecryptable));

  // Every changed byte is refused.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    // Byte 0 turns from 1 to 0 and fails the format check. The other positions get as far as the
    // tag comparison.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = UnprotectData(bad, "ctx-1");
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), kDataUndecryptable)) << "byte " << i;
  }
  // Short, truncated and extended blobs.
  for (std::string bad : {std::string(), std::string("\x01"), sealed.substr(0, sealed.size() - 1), sealed + "x"}) {
    // The first two are below the 29-byte minimum. The other two are long enough, but the last 16
    // bytes are no longer the real tag.
    EXPECT_TRUE(Is(UnprotectData(bad, "ctx-1").error(), kDataUndecryptable));
  }

  // Another config home without a key: refused, and no key is made there.
  std::string b = root_ + "/b";
  UseConfig(b);
  // The folder does not exist here, so this takes the path where OpenFolder returns -1.
  auto r = UnprotectData(sealed, "ctx-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDataUndecryptable));
  EXPECT_FALSE(fs::exists(KeyFile(b)));
  // ... nor with a key of its own.
  ASSERT_TRUE(ProtectData("other"));
  EXPECT_TRUE(Is(UnprotectData(sealed, "ctx-1").error(), kDataUndecryptable));
  // Back home it still opens.
  UseConfig(a);
  EXPECT_EQ(*UnprotectData(sealed, "ctx-1"), "the secret");
}

TEST_F(DataProtectTest, UnsafeKeyPlacesAreRefusedAndNeverReplaced) {
  std::string config = root_ + "/a";
  std::string sealed = *ProtectData("v");
  std::string key = KeyFile(config);
  std::string folder = config + "/zek";
  auto contents = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Kept to the end to show that none of the refused calls swapped the key for a new one.
  std::string original = contents(key);

  struct Case {
    std::string name;
    std::function<void()> spoil, mend;
    std::string want;
  };
  std::vector<Case> cases = {
      {"folder open to others", [&] { ::chmod(folder.c_str(), 0755); }, [&] { ::chmod(folder.c_str(), 0700); },
       "is open to other users (mode 0755, want 0700)"},
      {"key readable by group", [&] { ::chmod(key.c_str(), 0640); }, [&] { ::chmod(key.c_str(), 0600); },
       "is open to other users (mode 0640, want 0600)"},
      {"key is a link",
       [&] {
         // The link leads to a good key, so the refusal can come from the link alone and not from
         // a missing or damaged target.
         fs::rename(key, key + ".real");
         fs::create_symlink(key + ".real", key);
       },
       [&] {
         // Removes the link itself, not the file it points to.
         fs::remove(key);
         fs::rename(key + ".real", key);
       },
       "is a link"},
      {"key with a second name", [&] { fs::create_hard_link(key, root_ + "/copy"); },
       [&] { fs::remove(root_ + "/copy"); }, "has other names (2 hard links)"},
      {"key is a FIFO",
       [&] {
         // No process ever writes to the FIFO, so an open without O_NONBLOCK would hang the test
         // here.
         fs::rename(key, key + ".real");
         ::mkfifo(key.c_str(), 0600);
       },
       [&] {
         fs::remove(key);
         fs::rename(key + ".real", key);
       },
       "is not a regular file"},
      {"key damaged",
       [&] {
         fs::rename(key, key + ".real");
         // The mode is set to 0600 afterwards because ReadKey checks the mode before the size, and
         // the case is about the size.
         std::ofstream(key, std::ios::binary) << "short";
         ::chmod(key.c_str(), 0600);
       },
       [&] {
         fs::remove(key);
         fs::rename(key + ".real", key);
       },
       "is damaged (size 5, want 32)"},
  };
  for (const auto& c : cases) {
    c.spoil();
    // symlink_status does not follow links, so contents runs for a regular file alone. Reading the
    // FIFO would block.
    std::string before = fs::is_regular_file(fs::symlink_status(key)) ? contents(key) : "";
    auto p = ProtectData("w");
    auto u = UnprotectData(sealed);
    ASSERT_FALSE(p) << c.name;
    ASSERT_FALSE(u) << c.name;
    EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << c.name << ": " << p.error().Text();
    EXPECT_NE(u.error().Text().find(c.want), std::string::npos) << c.name << ": " << u.error().Text();
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(p.error().Text().rfind("dataprotect: ", 0), 0u);
    if (fs::is_regular_file(fs::symlink_status(key))) {
      EXPECT_EQ(contents(key), before) << c.name;
    }
    c.mend();
    // Opening the first blob after each repair shows that the original key is back in use, so
    // cases cannot affect one another.
    EXPECT_EQ(*UnprotectData(sealed), "v") << c.name;
  }
  EXPECT_EQ(contents(key), original);

  // The key folder itself as a link is refused too.
  fs::rename(folder, config + "/real");
  fs::create_directory_symlink(config + "/real", folder);
  auto r = ProtectData("w");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("is not a plain folder"), std::string::npos) << r.error().Text();
}

// Processes that start together and each need the key end with one key that
// opens every value any of them sealed, and leave no temporary files.
TEST_F(DataProtectTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kProcs = 12;
  // Works as a starting gate: children block reading it, and get end of file once every write end
  // is closed. That is why each child closes its own copy first.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcs; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(p[0]);
      char c;
      (void)::read(gate[0], &c, 1);  // wait until the parent opens the gate
      auto sealed = ProtectData("value " + std::to_string(i));
      // Stays 1 unless the whole hex text was written. The child leaves through _exit, so it does
      // not run the fixture's cleanup on the folder the others still use.
      int rc = 1;
      if (sealed) {
        std::string hex = HexEncode(*sealed);
        rc = ::write(p[1], hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) ? 0 : 1;
      }
      ::_exit(rc);
    }
    ::close(p[1]);
    // The parent has closed its copy of the write end, so the read loop below sees end of file
    // when the child exits.
    children.push_back({pid, p[0]});
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all children start at once

  std::vector<std::string> sealed;
  for (auto& c : children) {
    std::string hex;
    char buf[512];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) hex.append(buf, static_cast<size_t>(n));
    ::close(c.out);
    // Waits after draining the pipe, so a child cannot be stuck writing while the parent waits for
    // it.
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sealed.push_back(*HexDecode(hex));
  }
  // All values are opened with the one key now on disk, so a child that had sealed with a
  // discarded key would show up here.
  for (int i = 0; i < kProcs; ++i) {
    auto opened = UnprotectData(sealed[static_cast<size_t>(i)]);
    ASSERT_TRUE(opened) << i << ": " << opened.error().Text();
    EXPECT_EQ(*opened, "value " + std::to_string(i));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/a/zek")) names.push_back(e.path().filename());
  // Comparing the full listing also catches a leftover temporary file.
  EXPECT_EQ(names, std::vector<std::string>{"master.key"});
}

}  // namespace
}  // namespace zek::platform
