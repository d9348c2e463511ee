/*
 * Table-driven tests change one passing input at a time and compare the code that ValidateScope or
 * ValidateScene returns, so each row isolates one rule or the order of two. The scene tests build
 * their input from two helpers, SceneSnapshot for the workflow side and Passing for the outcome
 * side, whose paths, hashes and addresses must agree. The CSV is checked twice, once byte by byte
 * and once by letting Python's csv module read it back from a temporary file. The last tests pin
 * the exact text that goes into the hashes.
 */
#include "workflow/scenes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "base/codec.h"
#include "workflow/testutil.h"

namespace zek::workflow {
namespace {

using testing::Code;
using testing::Src;
using testing::Started;

// ------------------------------------------------------------------ ValidateScope

Check GoodCheck() { return Check{"/usr/bin/go", {"vet", "./..."}, 60, std::string(64, 'c')}; }
// The default of 1024 bytes keeps 24 copies far below the total size limit, so the count cases
// test only the count. The hash is 64 times the letter m, which is no hexadecimal digit: the
// accepted rows therefore hold ValidateScope to the length of a media hash, not to its alphabet.
Media GoodMedia(std::string path = "media/a.png", int64_t size = 1024) {
  return Media{std::move(path), std::string(64, 'm'), size, "image"};
}

// Limits are mostly tested as neighbours, such as 32 and 33 calls or 600 and 601 seconds, so a
// comparison that is off by one fails a row. The code matters too: a bad program, time-out or
// check hash is P2_SCOPE, while a bad argument is P2_INVALID.
TEST(ValidateScope, Bounds) {
  // One file may have 128 * MiB = 134,217,728 bytes, and four of them reach exactly the accepted
  // total of 512 MiB. The 576 MiB row uses 24 files of 24 MiB, so that neither the count nor a
  // single size is over its limit and only the sum can be rejected.
  const int64_t MiB = int64_t{1} << 20;
  struct Case {
    std::string name;
    // Receives a scope that already passes and changes only what the row is about.
    std::function<void(Scope&)> edit;
    std::string want;
  } cases[] = {
      {"plain", [](Scope&) {}, ""},
      {"MaxCalls 0", [](Scope& s) { s.MaxCalls = 0; }, "P2_INVALID"},
      {"MaxCalls 1", [](Scope& s) { s.MaxCalls = 1; }, ""},
      {"MaxCalls 32", [](Scope& s) { s.MaxCalls = 32; }, ""},
      {"MaxCalls 33", [](Scope& s) { s.MaxCalls = 33; }, "P2_INVALID"},
      {"256 models", [](Scope& s) { s.Models = std::vector<provider::Binding>(256); }, ""},
      {"257 models", [](Scope& s) { s.Models = std::vector<provider::Binding>(257); }, "P2_INVALID"},
      {"6 checks", [](Scope& s) { s.Checks = std::vector<Check>(6, GoodCheck()); }, ""},
      {"7 checks", [](Scope& s) { s.Checks = std::vector<Check>(7, GoodCheck()); }, "P2_INVALID"},
      {"24 media", [](Scope& s) { s.Media = std::vector<Media>(24, GoodMedia()); }, ""},
      {"25 media", [](Scope& s) { s.Media = std::vector<Media>(25, GoodMedia()); }, "P2_INVALID"},
      {"11 recipients",
       [](Scope& s) {
         // With an account set and the addresses r0 to r10 all different, neither the account rule
         // nor the repeat rule can be what rejects this row.
         s.MailAccount = "me@example.com";
         for (int i = 0; i < 11; ++i) s.Recipients.push_back("r" + std::to_string(i) + "@example.com");
       },
       "P2_INVALID"},
      // checks
      {"a POSIX absolute program", [](Scope& s) { s.Checks = {GoodCheck()}; }, ""},
      {"a bare program name", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Program = "go"; }, "P2_SCOPE"},
      {"a relative program", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Program = "bin/go"; }, "P2_SCOPE"},
      {"a drive-letter program", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Program = "C:\\go\\go.exe"; },
       "P2_SCOPE"},
      {"time-out 0", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].TimeoutSec = 0; }, "P2_SCOPE"},
      {"time-out 600", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].TimeoutSec = 600; }, ""},
      {"time-out 601", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].TimeoutSec = 601; }, "P2_SCOPE"},
      {"hash of 63 bytes", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].SHA256.pop_back(); }, "P2_SCOPE"},
      {"32 arguments", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Args = std::vector<std::string>(32); }, ""},
      {"33 arguments", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Args = std::vector<std::string>(33); },
       "P2_SCOPE"},
      {"an argument with NUL", [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Args[0] = std::string("a\0b", 3); },
       "P2_INVALID"},
      {"an argument of 4000 bytes",
       [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Args[0] = std::string(4000, 'a'); }, ""},
      {"an argument of 4001 bytes",
       [](Scope& s) { s.Checks = {GoodCheck()}, s.Checks[0].Args[0] = std::string(4001, 'a'); }, "P2_INVALID"},
      {"a check's scope test before its arguments",
       [](Scope& s) {
         // The check breaks two rules at once, and P2_SCOPE shows that the program is examined
         // before the arguments. The NUL is built with a count because a string made from the
         // literal "\0" would be empty.
         s.Checks = {GoodCheck()}, s.Checks[0].Program = "go", s.Checks[0].Args[0] = std::string(1, '\0');
       },
       "P2_SCOPE"},
      {"checks in order",
       [](Scope& s) {
         // The first check has a bad argument and the second a bad program. P2_INVALID is
         // expected, so each check must be examined completely before the next; one pass over all
         // programs followed by one over all arguments would give P2_SCOPE.
         s.Checks = {GoodCheck(), GoodCheck()};
         s.Checks[0].Args[0] = std::string(1, '\0');
         s.Checks[1].Program = "go";
       },
       "P2_INVALID"},
      // media
      {"media of size 0", [](Scope& s) { s.Media = {GoodMedia("a.png", 0)}; }, "P2_INVALID"},
      {"media of 128 MiB", [&](Scope& s) { s.Media = {GoodMedia("a.png", 128 * MiB)}; }, ""},
      {"media over 128 MiB", [&](Scope& s) { s.Media = {GoodMedia("a.png", 128 * MiB + 1)}; }, "P2_INVALID"},
      {"media of kind audio", [](Scope& s) { s.Media = {GoodMedia()}, s.Media[0].Kind = "audio"; }, "P2_INVALID"},
      {"media of kind video", [](Scope& s) { s.Media = {GoodMedia()}, s.Media[0].Kind = "video"; }, ""},
      {"media outside the project", [](Scope& s) { s.Media = {GoodMedia("../a.png")}; }, "P2_INVALID"},
      {"media hash of 65 bytes", [](Scope& s) { s.Media = {GoodMedia()}, s.Media[0].SHA256 += "0"; }, "P2_INVALID"},
      {"512 MiB of media", [&](Scope& s) { s.Media = std::vector<Media>(4, GoodMedia("a.png", 128 * MiB)); }, ""},
      {"576 MiB of media", [&](Scope& s) { s.Media = std::vector<Media>(24, GoodMedia("a.png", 24 * MiB)); },
       "P2_INVALID"},
      // recipients
      {"recipients",
       [](Scope& s) {
         s.Recipients = {"ann@example.com", "bob@example.org"};
       },
       ""},
      {"a domain literal", [](Scope& s) { s.Recipients = {"ann@[192.0.2.1]"}; }, ""},
      {"international", [](Scope& s) { s.Recipients = {"jörg@bücher.example"}; }, ""},
      {"a display name", [](Scope& s) { s.Recipients = {"Ann <ann@example.com>"}; }, "P2_INVALID"},
      {"angle brackets", [](Scope& s) { s.Recipients = {"<ann@example.com>"}; }, "P2_INVALID"},
      {"surrounding blank", [](Scope& s) { s.Recipients = {" ann@example.com"}; }, "P2_INVALID"},
      {"a comment", [](Scope& s) { s.Recipients = {"ann@example.com (Ann)"}; }, "P2_INVALID"},
      {"a quoted local part", [](Scope& s) { s.Recipients = {"\"ann\"@example.com"}; }, "P2_INVALID"},
      {"a line break", [](Scope& s) { s.Recipients = {"ann@example.com\r\n"}; }, "P2_INVALID"},
      {"no address", [](Scope& s) { s.Recipients = {"ann"}; }, "P2_INVALID"},
      {"an empty recipient", [](Scope& s) { s.Recipients = {""}; }, "P2_INVALID"},
      {"two addresses", [](Scope& s) { s.Recipients = {"ann@example.com, bob@example.com"}; }, "P2_INVALID"},
      {"the same address in another case",
       [](Scope& s) {
         // The two differ in case on both sides of the @, so the repeat test must fold the local
         // part as well as the domain.
         s.Recipients = {"Ann@Example.com", "ann@example.COM"};
       },
       "P2_INVALID"},
      {"recipients without a mail account", [](Scope& s) { s.Recipients = {"ann@example.com"}, s.MailAccount = ""; },
       "P2_INVALID"},
      {"a mail account without recipients", [](Scope& s) { s.Recipients = {}; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh scope for each row keeps one edit from leaking into the next.
    Scope s;
    s.MaxCalls = 4;
    // Set for all rows so that the recipient rows need to list only addresses.
    s.MailAccount = "me@example.com";
    // Runs after the defaults so that a row can override them, as "MaxCalls 0" and "recipients
    // without a mail account" do.
    c.edit(s);
    EXPECT_EQ(Code(ValidateScope(s)), c.want) << c.name;
  }
}

// ------------------------------------------------------------------ ValidateScene

struct SceneInput {
  // These are the first four arguments of ValidateScene, held together so that one edit can change
  // them along with the snapshot.
  json::List<Citation> citations;
  // Empty means that the outcome has no draft, which support and sales reject; a draft that is
  // present is rejected in coding and video.
  std::optional<MailDraft> mail;
  // Required in sales, while support does not even look at its contents.
  std::optional<Proposal> proposal;
  std::optional<Video> video;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kLong = Repeat("x\n", 200);                            // 201 lines
// The hash covers these bytes with their CR LF pairs, but quotes are matched against lines joined
// by a plain line feed. That is why "line\nsecond" is found and "line\r\nsecond" is not.
const std::string kDoc = "first line\r\nsecond line\r\nthird line\r\n";  // four lines, the last empty

Snapshot SceneSnapshot(std::string scene) {
  json::List<writegate::Snapshot> sources = {Src("doc.md", kDoc), Src("long.txt", kLong)};
  Snapshot s = Started(std::move(scene), sources);
  s.Scope.Recipients = {"ann@example.com", "Bob@Example.com"};
  s.Scope.MailAccount = "me@example.com";
  // Passing and Segments name this same path as their asset; a change here must be made there as
  // well, or the video rows fail for the wrong reason.
  s.Scope.Media = {Media{"media/clip.mp4", std::string(64, 'm'), 1000, "video"}};
  return s;
}

// Lines count from 1 and both ends are included. The hash is computed from kDoc and so is right by
// default; a row that tests the hash overwrites it.
Citation Cite(int64_t from, int64_t to, std::string quote) {
  return Citation{"doc.md", writegate::ContentHash(kDoc), from, to, std::move(quote)};
}

// What each scene needs to pass.
SceneInput Passing(std::string_view scene) {
  // Parts that the scene does not need stay empty, so coding gets an entirely empty input.
  SceneInput in;
  // Knowledge is the scene that insists on a citation; the base rows of the others pass without
  // one.
  if (scene == kSceneKnowledge) in.citations = {Cite(1, 1, "first")};
  if (scene == kSceneSupport || scene == kSceneSales) in.mail = MailDraft{{"ann@example.com"}, "Re: offer", "Hello"};
  // Company, due and evidence are left empty and still pass, which shows that they are optional,
  // unlike the customer and the milestone title.
  if (scene == kSceneSales) in.proposal = Proposal{"ACME", "", {Milestone{"Kick-off", "2026-01-01", ""}}};
  // The plan must be marked silent and have at least one segment; ten seconds from 0 is well
  // within the limits of 120 s for a segment and 300 s in all.
  if (scene == kSceneVideo) in.video = Video{{Segment{"media/clip.mp4", 0, 10, "Hi"}}, true};
  return in;
}

// The title is not empty, as an empty one is rejected by itself and would hide the count under
// test.
std::vector<Milestone> Milestones(size_t n) { return std::vector<Milestone>(n, Milestone{"m", "", ""}); }

std::vector<Segment> Segments(size_t n, double each) {
  // All copies use the same asset from second 0, so the accepted rows also show that segments may
  // repeat a clip. With 24 copies of 12.5 s the sum is exactly 300, and 12.5 has an exact binary
  // form, so no rounding can push it over the limit.
  return std::vector<Segment>(n, Segment{"media/clip.mp4", 0, each, ""});
}

// Rows for a general rule mostly use the coding scene, which needs no parts of its own, so that
// nothing else can reject the input. Rows for a scene's own rule start from what Passing gives for
// that scene.
TEST(ValidateScene, Rules) {
  // Every ordered comparison with NaN is false, so a test such as "start < 0" would let it
  // through. The NaN rows demand a test that accepts only values inside the range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::string_view scene;
    // Takes the snapshot as well, because some rules depend on applied artifacts, sources or scope
    // recipients.
    std::function<void(Snapshot&, SceneInput&)> edit;
    std::string want;
  } cases[] = {
      {"coding needs nothing", kSceneCoding, [](Snapshot&, SceneInput&) {}, ""},
      {"knowledge", kSceneKnowledge, [](Snapshot&, SceneInput&) {}, ""},
      {"support", kSceneSupport, [](Snapshot&, SceneInput&) {}, ""},
      {"sales", kSceneSales, [](Snapshot&, SceneInput&) {}, ""},
      {"video", kSceneVideo, [](Snapshot&, SceneInput&) {}, ""},
      // citations
      {"64 citations", kSceneKnowledge,
       [](Snapshot&, SceneInput& in) { in.citations = std::vector(64, Cite(1, 2, "line")); }, ""},
      {"65 citations", kSceneKnowledge,
       [](Snapshot&, SceneInput& in) { in.citations = std::vector(65, Cite(1, 2, "line")); }, "P2_INVALID"},
      {"a path that is no source", kSceneCoding,
       [](Snapshot&, SceneInput& in) { in.citations = {Cite(1, 1, "first")}, in.citations[0].Path = "DOC.md"; },
       "P2_CITATION"},
      {"a wrong hash", kSceneCoding,
       [](Snapshot&, SceneInput& in) { in.citations = {Cite(1, 1, "first")}, in.citations[0].SHA256 = "absent"; },
       "P2_CITATION"},
      {"from 0", kSceneCoding, [](Snapshot&, SceneInput& in) { in.citations = {Cite(0, 1, "first")}; }, "P2_CITATION"},
      {"to before from", kSceneCoding, [](Snapshot&, SceneInput& in) { in.citations = {Cite(2, 1, "second")}; },
       "P2_CITATION"},
      {"the empty last line", kSceneCoding, [](Snapshot&, SceneInput& in) { in.citations = {Cite(3, 4, "third")}; },
       ""},
      {"past the last line", kSceneCoding, [](Snapshot&, SceneInput& in) { in.citations = {Cite(3, 5, "third")}; },
       "P2_CITATION"},
      {"101 lines", kSceneCoding,
       [](Snapshot&, SceneInput& in) {
         in.citations = {Citation{"long.txt", writegate::ContentHash(kLong), 50, 150, "x\nx"}};
       },
       ""},
      {"102 lines", kSceneCoding,
       [](Snapshot&, SceneInput& in) {
         // One line more gives a difference of 101 and is refused, although the file has the lines
         // and the quote occurs in them.
         in.citations = {Citation{"long.txt", writegate::ContentHash(kLong), 50, 151, "x\nx"}};
       },
       "P2_CITATION"},
      {"a blank quote", kSceneCoding, [](Snapshot&, SceneInput& in) { in.citations = {Cite(1, 1, " ")}; },
       "P2_CITATION"},
      {"a quote outside the lines", kSceneCoding,
       [](Snapshot&, SceneInput& in) { in.citations = {Cite(2, 3, "first")}; }, "P2_CITATION"},
      {"a quote over a line break", kSceneCoding,
       [](Snapshot&, SceneInput& in) { in.citations = {Cite(1, 2, "line\nsecond")}; }, ""},
      {"a quote with the carriage return", kSceneCoding,
       [](Snapshot&, SceneInput& in) { in.citations = {Cite(1, 2, "line\r\nsecond")}; }, "P2_CITATION"},
      {"the old hash after an applied change", kSceneCoding,
       [](Snapshot& s, SceneInput& in) {
         // An applied artifact replaces the text of the source, so doc.md now has the hash of
         // "first line, new\n" even though the snapshot's sources still hold kDoc.
         Artifact a;
         a.Applied = true;
         a.Outcome.Changes = {writegate::Change{"doc.md", writegate::ContentHash(kDoc), "first line, new\n"}};
         s.Artifacts.push_back(a);
         // The word "first" occurs in the old and the new text alike, so only the outdated hash
         // can cause the rejection.
         in.citations = {Cite(1, 1, "first")};
       },
       "P2_CITATION"},
      {"the new hash after an applied change", kSceneCoding,
       [](Snapshot& s, SceneInput& in) {
         Artifact a;
         a.Applied = true;
         a.Outcome.Changes = {writegate::Change{"doc.md", writegate::ContentHash(kDoc), "first line, new\n"}};
         s.Artifacts.push_back(a);
         // The word "new" is found only in the changed text, so this row passes only if both the
         // hash and the quote are checked against the applied content.
         in.citations = {Citation{"doc.md", writegate::ContentHash("first line, new\n"), 1, 1, "new"}};
       },
       ""},
      {"knowledge without citations", kSceneKnowledge, [](Snapshot&, SceneInput& in) { in.citations = {}; },
       "P2_CITATION"},
      {"knowledge without sources", kSceneKnowledge,
       [](Snapshot& s, SceneInput& in) { s.Sources = json::List<writegate::Snapshot>::Empty(), in.citations = {}; },
       "P2_CITATION"},
      // mail
      {"mail in coding", kSceneCoding, [](Snapshot&, SceneInput& in) { in.mail = Passing(kSceneSupport).mail; },
       "P2_SCOPE"},
      {"mail in video", kSceneVideo, [](Snapshot&, SceneInput& in) { in.mail = Passing(kSceneSupport).mail; },
       "P2_SCOPE"},
      {"support without mail", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail.reset(); }, "P2_MAIL_DRAFT"},
      {"sales without mail", kSceneSales, [](Snapshot&, SceneInput& in) { in.mail.reset(); }, "P2_MAIL_DRAFT"},
      {"a subject with a line feed", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Subject = "Re:\nBcc: x"; },
       "P2_INVALID"},
      {"a blank subject", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Subject = "\t"; }, "P2_INVALID"},
      {"a subject of 500 bytes", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Subject.assign(500, 's'); },
       ""},
      {"a subject of 501 bytes", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Subject.assign(501, 's'); },
       "P2_INVALID"},
      {"a blank body", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Body = "\n\n"; }, "P2_INVALID"},
      {"a body of 128 KiB", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Body.assign(131072, 'b'); }, ""},
      {"a body over 128 KiB", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->Body.assign(131073, 'b'); },
       "P2_INVALID"},
      {"an address outside the scope", kSceneSupport,
       [](Snapshot&, SceneInput& in) { in.mail->To = {"eve@example.com"}; }, "P2_SCOPE"},
      {"addresses in another case", kSceneSupport,
       [](Snapshot&, SceneInput& in) {
         // The draft's spelling differs from the scope's in both directions: upper case here for
         // Ann, upper case in the scope for Bob.
         in.mail->To = {"ANN@example.com", "bob@example.com"};
       },
       ""},
      {"an address twice", kSceneSupport,
       [](Snapshot&, SceneInput& in) {
         // Each address is allowed by itself, and folding makes them one. A repeat in a draft is
         // P2_SCOPE, whereas a repeat in the scope's own list is P2_INVALID.
         in.mail->To = {"ann@example.com", "Ann@Example.com"};
       },
       "P2_SCOPE"},
      {"no address with recipients", kSceneSupport, [](Snapshot&, SceneInput& in) { in.mail->To = {}; }, "P2_INVALID"},
      {"no address without recipients", kSceneSupport,
       [](Snapshot& s, SceneInput& in) { s.Scope.Recipients = {}, in.mail->To = {}; }, ""},
      // proposal
      {"sales without proposal", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal.reset(); }, "P2_INVALID"},
      {"20 milestones", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Milestones = Milestones(20); }, ""},
      {"21 milestones", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Milestones = Milestones(21); },
       "P2_INVALID"},
      {"no milestones", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Milestones = {}; }, "P2_INVALID"},
      {"a blank customer", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Customer = " "; }, "P2_INVALID"},
      {"a company of 1001 bytes", kSceneSales,
       [](Snapshot&, SceneInput& in) { in.proposal->Company.assign(1001, 'c'); }, "P2_INVALID"},
      {"an empty title", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Milestones[0].Title = ""; },
       "P2_INVALID"},
      {"a blank title", kSceneSales, [](Snapshot&, SceneInput& in) { in.proposal->Milestones[0].Title = " "; }, ""},
      {"a due text of 201 bytes", kSceneSales,
       [](Snapshot&, SceneInput& in) { in.proposal->Milestones[0].Due.assign(201, 'd'); }, "P2_INVALID"},
      {"evidence of 2001 bytes", kSceneSales,
       [](Snapshot&, SceneInput& in) { in.proposal->Milestones[0].Evidence.assign(2001, 'e'); }, "P2_INVALID"},
      {"a proposal in support is ignored", kSceneSupport,
       [](Snapshot&, SceneInput& in) {
         // The empty customer and the 30 milestones would each fail in sales. Support accepts
         // them, so a proposal there is neither validated nor refused as out of scope, unlike a
         // video plan in coding.
         in.proposal = Proposal{"", "", Milestones(30)};
       },
       ""},
      // video
      {"video without plan", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video.reset(); }, "P2_VIDEO_PLAN"},
      {"a plan in coding", kSceneCoding, [](Snapshot&, SceneInput& in) { in.video = Passing(kSceneVideo).video; },
       "P2_SCOPE"},
      {"not silent", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Silent = false; }, "P2_SCOPE"},
      {"no segments", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments = {}; }, "P2_SCOPE"},
      {"24 segments", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments = Segments(24, 12.5); }, ""},
      {"25 segments", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments = Segments(25, 1); }, "P2_SCOPE"},
      {"an asset outside the scope", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments[0].Asset = "media/other.mp4"; }, "P2_INVALID"},
      {"a negative start", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments[0].Start = -0.5; },
       "P2_INVALID"},
      {"a NaN start", kSceneVideo, [&](Snapshot&, SceneInput& in) { in.video->Segments[0].Start = nan; }, "P2_INVALID"},
      {"a duration of 0", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments[0].Duration = 0; },
       "P2_INVALID"},
      {"a NaN duration", kSceneVideo, [&](Snapshot&, SceneInput& in) { in.video->Segments[0].Duration = nan; },
       "P2_INVALID"},
      {"a segment of 120 s", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments[0].Duration = 120; }, ""},
      {"a segment of 120.5 s", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments[0].Duration = 120.5; },
       "P2_INVALID"},
      {"300 s in all", kSceneVideo, [](Snapshot&, SceneInput& in) { in.video->Segments = Segments(3, 100); }, ""},
      {"300.5 s in all", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments = Segments(3, 100), in.video->Segments[2].Duration = 100.5; },
       "P2_INVALID"},
      {"a caption with a line feed", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments[0].Caption = "one\ntwo"; }, ""},
      {"a caption with a carriage return", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments[0].Caption = "one\rtwo"; }, "P2_INVALID"},
      {"a caption with NUL", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments[0].Caption = std::string("a\0b", 3); }, "P2_INVALID"},
      {"a caption of 1001 bytes", kSceneVideo,
       [](Snapshot&, SceneInput& in) { in.video->Segments[0].Caption.assign(1001, 'c'); }, "P2_INVALID"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since edits push artifacts and clear sources.
    Snapshot s = SceneSnapshot(std::string(c.scene));
    SceneInput in = Passing(c.scene);
    c.edit(s, in);
    EXPECT_EQ(Code(ValidateScene(in.citations, in.mail, in.proposal, in.video, s)), c.want) << c.name;
  }
}

// ------------------------------------------------------------------ ProposalCSV

TEST(ProposalCSV, Form) {
  // The fields cover the apostrophe rule and the quoting rule: in " -1" the sign counts despite
  // the blank before it, and the apostrophe goes in front of that blank. A comma forces quotes,
  // and so does the text of just a backslash and a dot.
  Proposal p{"ACME", "Us", {Milestone{"=SUM(A1)", " -1", "a,b"}, Milestone{"Plain", "", "\\."}}};
  EXPECT_EQ(ProposalCSV(p),
            "milestone,due,evidence\n"
            "'=SUM(A1),' -1,\"a,b\"\n"
            "Plain,,\"\\.\"\n");
  // Without milestones the header still stands, although ValidateScene would refuse such a
  // proposal in sales.
  EXPECT_EQ(ProposalCSV(Proposal{}), "milestone,due,evidence\n");
}

// Reads a CSV file with Python's csv module; the records as JSON.
std::string PythonRecords(const std::string& path) {
  // Opening with newline="" stops Python from translating line ends, so CR LF and a lone CR inside
  // quoted fields reach the csv module unchanged.
  std::string cmd =
      "PYTHONIOENCODING=utf-8 python3 -c 'import csv, json, sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' " +
      path;
  FILE* f = popen(cmd.c_str(), "r");
  // Failure is reported as an empty string, which cannot be mistaken for a result because
  // json.dumps prints at least "[]".
  if (f == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // A missing interpreter or a Python exception shows up only in the exit status, so the output
  // read so far is thrown away.
  if (pclose(f) != 0) return "";
  return out;
}

TEST(ProposalCSV, PythonReadsItBack) {
  // The texts mix quotes, each kind of line break, formula signs with and without leading white
  // space, Unicode blanks and backslashes.
  const std::vector<std::string> texts = {
      "plain",       "say \"hi\"",
      "\"",          "line one\nline two",
      "a\r\nb",      "lone\rcr",
      "=1+1",        "+49 30 1234",
      "-minus",      "@SUM(A1)",
      "\t=tab",      "\n+lf",
      "\r\n-crlf",   " @blank",
      "\u3000=wide", "\u00a0no-break",
      " space",      "",
      "\\.",         "a,b,c",
      "x ",          "ünïcödé 東京",
      "-",           "'quoted'",
      "\u2028sep",   "=\"a\",\"b\"",
      "\\",          "\\.\\.",
  };
  // The 28 texts become 28 milestones, more than ValidateScene allows, which works because
  // ProposalCSV does not enforce that limit.
  Proposal p{"C", "", {}};
  std::vector<std::vector<std::string>> want = {{"milestone", "due", "evidence"}};
  auto defused = [](const std::string& t) {
    size_t i = t.find_first_not_of(" \t\r\n");
    // The test for npos must come first, as an empty or blank text has no byte at i.
    return (i != std::string::npos && std::string("=+@-").find(t[i]) != std::string::npos) ? "'" + t : t;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& a = texts[i];
    // The offsets 0, 1 and 7, taken modulo the number of texts, bring each text once into each of
    // the three columns. For i = 27 the other two indexes wrap to 0 and 6.
    const std::string& b = texts[(i + 1) % texts.size()];
    const std::string& c = texts[(i + 7) % texts.size()];
    p.Milestones.push_back(Milestone{a, b, c});
    want.push_back({defused(a), defused(b), defused(c)});
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "proposal-" + std::to_string(getpid()) + ".csv";
  {
    // Binary mode keeps the line ends as written, and the inner block closes the stream so that
    // all bytes are on file before Python opens it.
    std::ofstream out(path, std::ios::binary);
    out << ProposalCSV(p);
  }
  std::string got = PythonRecords(path);
  // Removed before the assertions, since a failing ASSERT leaves the test at once.
  std::remove(path.c_str());
  ASSERT_FALSE(got.empty());
  auto records = json::Decode<std::vector<std::vector<std::string>>>(got);
  ASSERT_TRUE(records) << got;
  // A badly quoted line break would split a record and change the count; equal sizes also make the
  // indexing below valid.
  ASSERT_EQ(records->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*records)[i], want[i]) << "record " << i;
}

// ------------------------------------------------------------------ hashes

TEST(ArtifactKey, HashOfKeyAndVersion) {
  EXPECT_EQ(ArtifactKey("task-1", 3), Sha256Hex("task-1") + "/v3");
  std::string v1 = ArtifactKey("task-1", 1), v2 = ArtifactKey("task-1", 2);
  // The first 64 characters are the hexadecimal hash of the key alone, so versions of one key
  // share them and differ only in the suffix.
  EXPECT_EQ(v1.substr(0, 64), v2.substr(0, 64));
  EXPECT_EQ(v1.substr(64), "/v1");
  EXPECT_EQ(v2.substr(64), "/v2");
}

TEST(ResultHash, IsTheHashOfTheCanonicalJson) {
  Outcome o;
  o.Summary = "<b>";
  // Field order, escapes and null for unset lists all count: a change to any of them gives the
  // same outcome another hash. The unset mail, proposal and video are left out rather than written
  // as null.
  EXPECT_EQ(ResultHash(o), Sha256Hex(R"({"summary":"\u003cb\u003e","content":"","reviewPoints":null,)"
                                     R"("changes":null,"scene":{"citations":null}})"));
}

}  // namespace
}  // namespace zek::workflow
