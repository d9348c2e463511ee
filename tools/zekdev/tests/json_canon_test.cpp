// zekdev's `json canon` against Go's encoding/json.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_go_test.h"

namespace zek::json {
namespace {

namespace fs = std::filesystem;
using gotest::MendGo;
using gotest::RunGo;

TEST(JsonGo, ZekdevCanonEqualsGo) {
  std::string zekdev = std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev";
  ASSERT_EQ(::access(zekdev.c_str(), X_OK), 0) << "zekdev is built with the tree: " << zekdev;
  // The inputs cover unsorted nested keys, number formats, escaping and stray white space. Go
  // writes exponents below 1e-6 and from 1e21 up, so 1e-7 and 1e21 fall on the exponent side while
  // 0.1 and 100 stay plain. The string holds HTML characters, U+2028 and two bytes that are not
  // valid UTF-8.
  const std::string docs[] = {
      R"({"z":{"b":[1,{"y":1,"x":2}],"a":null},"a":true,"m":{"k2":"v","k1":"w"}})",
      "[1e-7, 1e21, 0.1, 100]",
      "\"<>& \xe2\x80\xa8 \xff\xfe\"",
      "  {\"t\" : [ true , false , null ] }\n",
  };
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& d : docs) inputs.emplace_back("any", d);
  // Go gets all the documents in one run, so answers[i] belongs to docs[i]; the size check guards
  // that pairing.
  auto answers = RunGo(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::path dir = fs::path(ZEK_BINARY_DIR) / "gojson-test" / ("zekdev-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (size_t i = 0; i < inputs.size(); ++i) {
    {
      // The inner block closes the stream, which flushes the document to disk before the command
      // reads it.
      std::ofstream in(dir / "in.json", std::ios::binary);
      in << docs[i];
    }
    std::string cmd =
        "'" + zekdev + "' json canon < '" + (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out.json", std::ios::binary);
    std::stringstream ss;
    ss << out.rdbuf();
    ASSERT_TRUE(answers[i].ok);
    // The command ends its output with a newline that the Go answer lacks, so one is added before
    // comparing.
    EXPECT_EQ(ss.str(), MendGo(answers[i].out) + "\n");
  }
  // A reader error: the error text on stderr, exit status 1.
  {
    std::ofstream in(dir / "in.json", std::ios::binary);
    in << "{\"a\":1} x";
  }
  std::string cmd = "'" + zekdev + "' json canon < '" + (dir / "in.json").string() + "' > /dev/null 2> '" +
                    (dir / "err.txt").string() + "'";
  // system returns a wait status, not the exit code, so it has to be unpacked with WIFEXITED and
  // WEXITSTATUS before comparing with 1.
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
  std::ifstream err(dir / "err.txt");
  std::stringstream es;
  es << err.rdbuf();
  EXPECT_NE(es.str().find("invalid character 'x' after top-level value"), std::string::npos) << es.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zek::json
