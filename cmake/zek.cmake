# Shared CMake helpers: one static library per src/ folder, tests beside the
# code, documents compiled into the binary byte for byte.
include(GoogleTest)

# zek_library(<name> SOURCES ... DEPS ...): defines zek_<name>.
function(zek_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;EMBED" ${ARGN})
  add_library(zek_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zek_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zek_${name} PUBLIC ${ARG_DEPS})
  if(ARG_EMBED)
    zek_embed(zek_${name} ${ARG_EMBED})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEK_ALL_LIBS zek_${name})
endfunction()

# The tests' view of where the tree lies (src/testing/paths.h): the only
# test object that names the source and build folders.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zek_test_paths.cpp CONTENT
  "namespace zek::testing {\nconst char* SourceDir() { return \"${CMAKE_SOURCE_DIR}\"; }\nconst char* BinaryDir() { return \"${CMAKE_BINARY_DIR}\"; }\n}  // namespace zek::testing\n")
add_library(zek_test_paths STATIC ${CMAKE_BINARY_DIR}/zek_test_paths.cpp)

# The test programs' own code is compiled without optimisation: it is most of
# what a cold build compiles and takes about twice as long at -O2, while the
# code under test keeps the build type's flags.
set(ZEK_TEST_OPT -O0)

# One precompiled header shared by every test program: GoogleTest and the
# standard headers the tests use most.
if(ZEK_TEST_PCH)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zek_test_pch.cpp CONTENT "// The host of the tests' precompiled header.\n")
  add_library(zek_test_pch OBJECT ${CMAKE_BINARY_DIR}/zek_test_pch.cpp)
  target_include_directories(zek_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zek_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_compile_options(zek_test_pch PRIVATE ${ZEK_TEST_OPT})
  target_precompile_headers(zek_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>
    <testing/paths.h>)
endif()

# zek_test_timeout(<var> <seconds>): the time-out of a test that takes
# `seconds` at most in a plain build, for this build (ZEK_TEST_TIMEOUT_SCALE).
function(zek_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${ZEK_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# zek_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest
# binary whose cases are registered with ctest one by one.
function(zek_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZEK_TEST_OPT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zek_test_paths GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(ZEK_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM zek_test_pch)
  else()
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/src/testing/paths.h)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  zek_test_timeout(timeout ${ARG_TIMEOUT})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${timeout} LABELS "${ARG_LABELS}")
endfunction()

# zek_embed(<target> <symbol>=<file> ...): compiles each file into <target> as
# `extern const std::string_view <symbol>` (declared by the user) with the
# file's exact bytes, through the assembler's .incbin.
function(zek_embed target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.cpp)
  set(body "// Generated: embedded documents.\n#include <string_view>\n")
  set(deps "")
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 sym)
    list(GET parts 1 file)
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND deps ${abs})
    string(REPLACE "::" "_" flat ${sym})
    string(APPEND body
      "asm(\".section .rodata\\n.balign 16\\n.global zek_embed_${flat}_begin\\nzek_embed_${flat}_begin:\\n.incbin \\\"${abs}\\\"\\n.global zek_embed_${flat}_end\\nzek_embed_${flat}_end:\\n.byte 0\\n.previous\\n\");\n"
      "extern \"C\" const char zek_embed_${flat}_begin[];\nextern \"C\" const char zek_embed_${flat}_end[];\n")
    string(FIND ${sym} "::" pos REVERSE)
    if(pos GREATER -1)
      string(SUBSTRING ${sym} 0 ${pos} ns)
      math(EXPR pos2 "${pos} + 2")
      string(SUBSTRING ${sym} ${pos2} -1 short)
      string(APPEND body "namespace ${ns} { extern const std::string_view ${short}; const std::string_view ${short}(zek_embed_${flat}_begin, static_cast<std::size_t>(zek_embed_${flat}_end - zek_embed_${flat}_begin)); }\n")
    else()
      string(APPEND body "extern const std::string_view ${sym}; const std::string_view ${sym}(zek_embed_${flat}_begin, static_cast<std::size_t>(zek_embed_${flat}_end - zek_embed_${flat}_begin));\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()

# zek_folder(<name> DEPS ... [TEST_DEPS ...] [EMBED ...] [TIMEOUT s]): the
# library zek_<name> from every .cpp of the folder except *_test.cpp, and one
# test binary <name>_test from the *_test.cpp files.
function(zek_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;TEST_DEPS;EMBED;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs AND NOT ARG_EXTRA_SOURCES)
    return()  # nothing here yet
  endif()
  zek_library(${name} SOURCES ${srcs} ${ARG_EXTRA_SOURCES} DEPS ${ARG_DEPS} EMBED ${ARG_EMBED})
  if(tests)
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 300)
    endif()
    zek_test(${name}_test SOURCES ${tests} DEPS zek_${name} ${ARG_TEST_DEPS} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
