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

# zek_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest
# binary whose cases are registered with ctest one by one.
function(zek_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZEK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    ZEK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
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
