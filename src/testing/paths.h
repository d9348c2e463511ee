// The folders a test finds its fixtures and the built programs in. Every
// test program gets this header from the build. The absolute folders live
// in one small generated library, so that the tests' own objects never name
// where the tree lies and are shared through ccache by every clone of it.
#pragma once

#include <string>
#include <string_view>

namespace zek::testing {

const char* SourceDir();  // the source root
const char* BinaryDir();  // the build folder, where the compiler runs

// The "testdata" folder beside a source file named as the compiler saw it
// (__FILE__: absolute, or relative to the build folder).
inline std::string TestdataBeside(std::string_view file) {
  std::string dir(file.substr(0, file.rfind('/') + 1));
  if (!dir.starts_with('/')) dir = std::string(BinaryDir()) + "/" + dir;
  return dir + "testdata";
}

}  // namespace zek::testing

#define ZEK_SOURCE_DIR (::zek::testing::SourceDir())
#define ZEK_BINARY_DIR (::zek::testing::BinaryDir())
// The "testdata" folder beside the test's source (a std::string).
#define ZEK_TESTDATA_DIR (::zek::testing::TestdataBeside(__FILE__))
