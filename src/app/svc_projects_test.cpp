/*
 * Tests the two path helpers, CleanDir and DirLabel, on their own and then ProjectService through
 * its service table. Both use real folders and files in temporary directories, because the answers
 * depend on what is on disk. The service tests check each refusal's text and also that it changed
 * nothing, by reading the store and the audit rows afterwards.
 */
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "app/tasks.h"
#include "store/projects.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;
using zek::testing::WriteFile;

class ProjectServiceTest : public ServiceFixture {
 protected:
  // The base set-up runs first. The test then gets one real folder and one plain file, which
  // stands for a path that exists but is not a directory.
  void SetUp() override {
    ServiceFixture::SetUp();
    app_ = work_ / "app";
    ASSERT_EQ(::mkdir(app_.c_str(), 0755), 0);
    WriteFile(work_ / "file.txt", "x");
  }

  // A failed listing is recorded as a test failure and counted as 0, so the caller needs no check
  // of its own.
  size_t ProjectCount() {
    auto ps = store::ListProjects(st(), ctx_);
    EXPECT_TRUE(ps);
    return ps ? ps->size() : 0;
  }

  zek::testing::TempDir work_;
  std::string app_;
};

// Cleaning works on the text before the disk is asked: "/./x/../app//" ends as "/app" although no
// folder x exists. Trimming takes Unicode spaces too, here U+3000 in front and U+00A0 behind.
TEST(CleanDir, TrimsCleansAndChecks) {
  zek::testing::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "app").c_str(), 0755), 0);
  WriteFile(tmp / "f", "x");
  char cwd[PATH_MAX];
  // The expected answer for ".", since a relative path comes back absolute.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // In these expressions "/" binds tighter than "+", so the path is joined first and the text
  // added after. The last case holds a zero byte: a C call would stop there and find the existing
  // folder "app", so the path must be refused with its full text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {tmp / "app/", tmp / "app"},
      {"\u3000 " + tmp.path() + "/./x/../app//\u00a0\t", tmp / "app"},
      {"/", "/"},
      {"//", "/"},
      {".", cwd},
      {tmp / "missing", "error: ZEK_NOT_FOUND: directory not found: " + tmp / "missing"},
      {tmp / "f/", "error: ZEK_INVALID_ARGUMENT: not a directory: " + tmp / "f"},
      {tmp / "app" + std::string(1, '\0') + "x",
       "error: ZEK_NOT_FOUND: directory not found: " + tmp / "app" + std::string(1, '\0') + "x"},
  };
  // Errors get the prefix "error: " so that one expected string per case covers both outcomes.
  for (const auto& c : cases) {
    auto got = CleanDir(c.in);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << c.in;
  }
}

// The root has no last element, so its label is the path itself and is not empty.
TEST(DirLabel, LastElementOrWholePath) {
  EXPECT_EQ(DirLabel("/tmp/w/app"), "app");
  EXPECT_EQ(DirLabel("/"), "/");
  EXPECT_EQ(DirLabel("/工作"), "工作");
}

TEST_F(ProjectServiceTest, CreateWithMode) {
  EXPECT_EQ(Call("ProjectService.List", "[]"), "[]");

  // Refusals create nothing.
  struct Refusal {
    // Each case has one fault and is otherwise valid, so the text shows which check refused it.
    // Concurrency 9, for example, is one above the upper limit 8. The escapes stand in raw
    // strings, so it is the JSON parser that turns them into characters.
    std::string args, want;
  } refusals[] = {
      {R"([" \u3000 ","",{},"M0","eco",2])", "ZEK_INVALID_ARGUMENT: project name is empty"},
      {R"(["P",")" + app_ + R"(/",{},"M2","eco",2])", "ZEK_INVALID_ARGUMENT: task: unknown work mode \"M2\""},
      {R"(["P",")" + app_ + R"(",{},"M0","eco",9])", "ZEK_INVALID_ARGUMENT: task: concurrency 9 out of range 1..8"},
      {R"(["P",")" + work_ / "nope" + R"(",{},"M0","eco",2])", "ZEK_NOT_FOUND: directory not found: " + work_ / "nope"},
      {R"(["P",")" + work_ / "file.txt" + R"(",{},"M0","eco",2])",
       "ZEK_INVALID_ARGUMENT: not a directory: " + work_ / "file.txt"},
      // The store checks a main engine's form only.
      {R"(["P","",{"vendor":"nobody","model":"m","speed":"std"},"M0","eco",2])", "ZEK_INTERNAL: "},
  };
  for (const auto& r : refusals) {
    std::string got = Call("ProjectService.CreateWithMode", r.args);
    // Only the beginning is compared, because the store's error in the last case is pinned by its
    // code alone.
    EXPECT_TRUE(got.starts_with("error: " + r.want)) << r.args << " → " << got;
  }
  EXPECT_EQ(ProjectCount(), 0u);

  // Name and root carry blanks, and the root a trailing slash as well, to show that the cleaned
  // values are stored. Concurrency 8 is the highest value allowed.
  auto made =
      CallAs<task::Project>("ProjectService.CreateWithMode", R"(["  P\u00a0",")" + app_ + R"(/ ",{},"M1","fast",8])");
  EXPECT_EQ(made.Name, "P");
  EXPECT_EQ(made.RootPath, app_);
  EXPECT_EQ(made.WorkMode, "M1");
  EXPECT_EQ(made.RouteDefault, "fast");
  EXPECT_EQ(made.Concurrency, 8);
  // The root is also the project's first folder, with order 0 and a label taken from its last
  // element.
  ASSERT_EQ(made.Dirs.size(), 1u);
  EXPECT_EQ(made.Dirs[0].Path, app_);
  EXPECT_EQ(made.Dirs[0].Label, "app");
  EXPECT_EQ(made.Dirs[0].Order, 0);

  // Create: mode M0, route eco, concurrency 2; no root, no folders.
  auto plain = CallAs<task::Project>("ProjectService.Create", R"(["Q","",{}])");
  EXPECT_EQ(plain.WorkMode, "M0");
  EXPECT_EQ(plain.RouteDefault, "eco");
  EXPECT_EQ(plain.Concurrency, 2);
  EXPECT_EQ(plain.RootPath, "");
  EXPECT_TRUE(plain.Dirs.empty());

  auto list = CallAs<std::vector<task::Project>>("ProjectService.List", "[]");
  ASSERT_EQ(list.size(), 2u);
  // The listed project equals the one returned at creation in full, folders included, and comes
  // before the later one.
  EXPECT_EQ(list[0], made);
  EXPECT_EQ(list[1].Name, "Q");
  // Creating a project writes no audit row.
  EXPECT_TRUE(Audit("project.create").empty());
}

TEST_F(ProjectServiceTest, AddAndRemoveFolders) {
  std::string p = NewProject();
  // The JSON writer quotes both strings, so a path needs no escaping by hand.
  auto add = [&](const std::string& path) {
    return Call("ProjectService.AddDir", json::Write(std::vector<std::string>{p, path}));
  };
  auto first = json::Decode<task::ProjectDir>(add(app_ + "/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, app_);
  EXPECT_EQ(first->Label, "app");
  EXPECT_EQ(first->Order, 0);
  EXPECT_TRUE(first->ID.starts_with("d-"));

  // The leading blank is cleaned away before the store compares, so this is the folder added
  // above.
  EXPECT_EQ(add(" " + app_), "error: ZEK_INVALID_ARGUMENT: directory already added: " + app_);
  EXPECT_EQ(add(work_ / "file.txt"), "error: ZEK_INVALID_ARGUMENT: not a directory: " + work_ / "file.txt");
  EXPECT_EQ(add(work_ / "gone"), "error: ZEK_NOT_FOUND: directory not found: " + work_ / "gone");
  EXPECT_EQ(add(" "), "error: ZEK_INVALID_ARGUMENT: directory path is empty");
  EXPECT_EQ(Call("ProjectService.AddDir", json::Write(std::vector<std::string>{"nope", app_})),
            "error: ZEK_NOT_FOUND: store: not found");

  auto root = json::Decode<task::ProjectDir>(add("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Label, "/");
  // The refused calls in between used up no position: the second folder stored gets order 1.
  EXPECT_EQ(root->Order, 1);

  // Removing the root makes the next folder the root.
  EXPECT_EQ(Call("ProjectService.RemoveDir", json::Write(std::vector<std::string>{p, first->ID})), "null");
  EXPECT_EQ(store::GetProject(st(), ctx_, p)->RootPath, "/");
  // Unknown folder, or one of another project.
  std::string q = NewProject("Q");
  // The folder exists, but in project p. Asking for it through q must fail just as an unknown id
  // does.
  EXPECT_EQ(Call("ProjectService.RemoveDir", json::Write(std::vector<std::string>{q, root->ID})),
            "error: ZEK_NOT_FOUND: store: not found");
  EXPECT_EQ(Call("ProjectService.RemoveDir", json::Write(std::vector<std::string>{p, "d-x"})),
            "error: ZEK_NOT_FOUND: store: not found");

  // A row reads project id, bar, path. The refused calls left none, so there are two additions and
  // one removal.
  EXPECT_EQ(Audit("project.dir_add"), (std::vector<std::string>{p + "|" + app_, p + "|/"}));
  EXPECT_EQ(Audit("project.dir_remove"), (std::vector<std::string>{p + "|" + app_}));
}

TEST_F(ProjectServiceTest, SetMainEngineChecksTheCatalogue) {
  std::string p = NewProject();
  // The account does not exist and the binding is still accepted: the check covers vendor, model
  // and speed, not the account.
  const std::string good = R"({"vendor":"anthropic","model":"sonnet45","speed":"std","accountId":"acct-nowhere"})";
  auto set = [&](const std::string& binding) {
    return Call("ProjectService.SetMainEngine", "[\"" + p + "\"," + binding + "]");
  };
  auto updated = json::Decode<task::Project>(set(good));
  ASSERT_TRUE(updated);
  // Comparing the written JSON covers the four members at once, the account id included.
  EXPECT_EQ(json::Write(updated->MainEngine), good);

  // The first two cases differ in what the catalogue knows: gpt56terra is a model of another
  // vendor, nosuch is none at all, and each has its own text.
  struct Case {
    std::string binding, want;
  } cases[] = {
      {R"({"vendor":"anthropic","model":"gpt56terra","speed":"std"})",
       "ZEK_INVALID_ARGUMENT: model does not belong to vendor"},
      {R"({"vendor":"anthropic","model":"nosuch","speed":"std"})", "ZEK_INVALID_ARGUMENT: unknown model: nosuch"},
      {R"({"vendor":"anthropic","model":"sonnet45","speed":"warp"})", "ZEK_INVALID_ARGUMENT: "},
      {R"({"vendor":"anthropic","model":"","speed":"std"})", "ZEK_INVALID_ARGUMENT: "},
      {"{}", "ZEK_INVALID_ARGUMENT: "},
  };
  for (const auto& c : cases) {
    std::string got = set(c.binding);
    EXPECT_TRUE(got.starts_with("error: " + c.want)) << c.binding << " → " << got;
  }
  // After the refusals the stored engine is still the one set first.
  EXPECT_EQ(json::Write(store::GetProject(st(), ctx_, p)->MainEngine), good);
  // The binding is valid here, so the call passes the catalogue check and fails on the project.
  EXPECT_EQ(Call("ProjectService.SetMainEngine", "[\"nope\"," + good + "]"), "error: ZEK_NOT_FOUND: store: not found");
}

}  // namespace
}  // namespace zek::app
