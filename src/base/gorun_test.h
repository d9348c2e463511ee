// Runs a Go program of testdata under Debian's Go, for the tests that
// compare with Go's own libraries: the input lines go to its standard
// input, its standard output comes back as lines. The build cache stays in
// the build folder between runs; nothing is fetched.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zek::gorun {

inline std::string GoBinary() {
  for (const char* p : {"/usr/lib/go-1.19/bin/go", "/usr/lib/go/bin/go", "/usr/bin/go"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The output lines of `go run program` (a path under testdata), or nullopt
// after a failure, which is also reported to the test.
inline std::optional<std::vector<std::string>> RunGo(const std::string& program,
                                                     const std::vector<std::string>& lines) {
  namespace fs = std::filesystem;
  std::string go = GoBinary();
  if (go.empty()) {
    ADD_FAILURE() << "Go is not installed (scripts/install-deps installs golang-1.19-go)";
    return std::nullopt;
  }
  fs::path dir = fs::path(ZEK_BINARY_DIR) / "gojson-test" / std::to_string(::getpid());
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt", std::ios::binary);
    for (const auto& l : lines) in << l << '\n';
  }
  fs::path cache = fs::path(ZEK_BINARY_DIR) / "gojson-test" / "gocache";
  std::string cmd = "cd '" + dir.string() + "' && env GOCACHE='" + cache.string() + "' GOPATH='" + dir.string() +
                    "/gopath' HOME='" + dir.string() +
                    "' GO111MODULE=off GOPROXY=off CGO_ENABLED=0 GOTOOLCHAIN=local '" + go + "' run '" +
                    std::string(ZEK_TESTDATA_DIR) + "/" + program + "' < in.txt > out.txt 2> err.txt";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::ifstream err(dir / "err.txt");
    std::stringstream ss;
    ss << err.rdbuf();
    ADD_FAILURE() << "go run failed: " << ss.str();
    fs::remove_all(dir);
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::ifstream in(dir / "out.txt", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  fs::remove_all(dir);
  return out;
}

}  // namespace zek::gorun
