/*
 * Runs the record reader against real files in temporary folders: which files it accepts, how it
 * orders them and how results become warnings. The readers are mostly built before the files are
 * written, which works because the folders are listed anew on each query.
 */
#include "verify/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "testing/testing.h"

namespace zek::verify {
namespace {

using zek::testing::TempDir;
using zek::testing::WriteFile;

std::string Rec(std::string_view item, std::string_view vendor, std::string_view result) {
  // Doubled braces are fmt's escape for single ones. The values go in unescaped, so they must not
  // hold quotes or backslashes. "extra" is no field of Record and shows that unknown members do
  // not spoil a record.
  return fmt::format(R"({{"item":"{}","vendor":"{}","result":"{}","note":"n","extra":1}})", item, vendor, result);
}

TEST(Reader, Records) {
  TempDir data, extra;
  auto r = Reader::New(data.path(), extra.path());
  EXPECT_EQ(r->Dirs(), (std::vector<std::string>{data / "verify", extra.path()}));
  {
    // The variable is the programs' to read, not the reader's.
    zek::testing::EnvGuard env;
    env.Set("ZEK_VERIFY_DIR", extra.path());
    EXPECT_EQ(Reader::New(data.path())->Dirs(), (std::vector<std::string>{data / "verify"}));
  }

  WriteFile(data / "verify/V-b.json", Rec("V-15", "openai", "FAIL"));
  WriteFile(data / "verify/V-a.json", Rec("V-15", "anthropic", "pass"));
  WriteFile(data / "verify/V-c.JSON", Rec("V-15", "google", "PASS"));             // not ".json"
  WriteFile(data / "verify/v-d.json", Rec("V-15", "google", "PASS"));             // not "V-"
  WriteFile(data / "verify/sub/V-e.json", Rec("V-15", "google", "PASS"));         // no recursion
  WriteFile(data / "verify/V-f.json", R"({"vendor":"google","result":"PASS"})");  // no item
  WriteFile(data / "verify/V-g.json", "not json");
  // Text after the JSON value makes the whole file undecodable, so the xai record found below
  // comes from the other folder.
  WriteFile(data / "verify/V-h.json", Rec("V-01", "xai", "PASS") + " trailing");
  ::mkdir((data / "verify/V-dir.json").c_str(), 0700);
  ::mkfifo((data / "verify/V-fifo.json").c_str(), 0600);
  // The padding alone is 65536 bytes, so the record in front of it pushes the file over the limit.
  WriteFile(data / "verify/V-big.json", Rec("V-15", "google", "PASS") + std::string(kMaxRecordBytes, ' '));
  WriteFile(extra / "V-z.json", Rec("V-01", "xai", "PASS"));

  auto recs = r->Records();
  // V-a, V-b and V-z remain. "V-01" sorts before "V-15", so the record from the folder read last
  // comes first.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Item, "V-01");
  EXPECT_EQ(recs[0].Path, extra / "V-z.json");
  EXPECT_EQ(recs[1].Vendor, "anthropic");
  EXPECT_EQ(recs[1].Note, "n");
  EXPECT_EQ(recs[1].Path, data / "verify/V-a.json");
  EXPECT_EQ(recs[2].Vendor, "openai");
}

TEST(Reader, IsolationWarnings) {
  TempDir data;
  auto r = Reader::New(data.path());
  // The verify folder does not exist yet and counts as empty, so both vendors are warned about,
  // the repeated one once.
  auto w = r->IsolationWarnings({"openai", "openai", "google"});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(
      json::Write(w[0]),
      R"({"vendor":"openai","item":"V-15","reason":"同供应商多账号登录态隔离（FR-A-039）尚无 V-15 PASS 记录：并发会放大串账风险；M1 仍可用（D17）","blocked":false})");
  EXPECT_EQ(w[1].Vendor, "google");
  EXPECT_EQ(json::Write(r->IsolationWarnings({})), "[]");

  WriteFile(data / "verify/V-1.json", Rec("V-15", "openai", "FAIL"));
  WriteFile(data / "verify/V-2.json", Rec("V-15", "openai", "Pass"));
  WriteFile(data / "verify/V-3.json", Rec("v-15", "google", "PASS"));  // item compared exactly
  // V-1.json with FAIL is met first; the scan passes over it and returns V-2.json.
  auto [rec, ok] = r->IsolationVerified("openai");
  EXPECT_TRUE(ok);
  EXPECT_EQ(rec.Result, "Pass");
  EXPECT_FALSE(r->IsolationVerified("google").second);
  w = r->IsolationWarnings({"openai", "google"});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Vendor, "google");
}

TEST(Reader, ExtraFolderAlone) {
  TempDir data, extra;
  WriteFile(extra / "V-iso.json", Rec("V-15", "anthropic", "PASS"));
  // A data directory that does not exist does not keep the extra folder from being read.
  EXPECT_TRUE(Reader::New(data / "missing", extra.path())->IsolationVerified("anthropic").second);
}

}  // namespace
}  // namespace zek::verify
