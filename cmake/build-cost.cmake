# What a cold build costs, kept low where it does not change the code that
# ships: unity batches, the fastest linker that links here, debug information
# beside the objects, and test discovery when ctest runs instead of at build
# time.
include(CheckLinkerFlag)

# Every test binary links the debug information of every library it pulls in;
# the system linker spent most of a test binary's link on that. mold is the
# faster one where a distribution ships it, lld the one Debian 12 has. A
# linker that the compiler cannot drive (clang without lld, an old gcc) is
# skipped by the check, and the system linker stays.
set(ORVANE_LINKER "" CACHE STRING "Linker for -fuse-ld (mold, lld, system); empty: the fastest one that links")
if(ORVANE_LINKER STREQUAL "")
  set(_orvane_linkers mold lld)
elseif(ORVANE_LINKER STREQUAL "system")
  set(_orvane_linkers "")
else()
  set(_orvane_linkers ${ORVANE_LINKER})
endif()
set(ORVANE_LINKER_USED system)
foreach(linker ${_orvane_linkers})
  string(TOUPPER ${linker} upper)
  check_linker_flag(CXX -fuse-ld=${linker} ORVANE_LINKER_${upper}_WORKS)
  if(ORVANE_LINKER_${upper}_WORKS)
    add_link_options(-fuse-ld=${linker})
    set(ORVANE_LINKER_USED ${linker})
    break()
  endif()
endforeach()
message(STATUS "orvane: linker ${ORVANE_LINKER_USED}")

# Listing each test binary's cases at build time ran every binary once per
# link; ctest lists them when it starts, by the same names.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Debug information goes into a .dwo file beside each object instead of into
# the object, and so is never copied into the libraries and into every test
# binary that links them: the linker no longer reads it, and the build tree
# holds it once. Debuggers and the sanitizers' symbolizer find it through the
# path the object records; the line tables stay in the binary.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gsplit-dwarf ORVANE_SPLIT_DWARF_WORKS)
if(ORVANE_SPLIT_DWARF_WORKS)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
  # What split objects still bring to a binary is the compiler's table of
  # public names (for a debugger's index, more than half of a test binary)
  # and the line and address tables. lld compresses the tables, which
  # debuggers and the sanitizers read as they are, and turns the names into
  # the index itself, a fraction of their size. Test binaries (targets with
  # ORVANE_TEST_CODE) keep neither names nor index, which were still half of
  # each of them: a debugger finds their symbols through the split files,
  # only slower to start.
  if(ORVANE_LINKER_USED STREQUAL "lld")
    set(_orvane_debug_config $<CONFIG:Debug,RelWithDebInfo>)
    set(_orvane_test_code $<BOOL:$<TARGET_PROPERTY:ORVANE_TEST_CODE>>)
    add_link_options(
      $<${_orvane_debug_config}:-Wl,--compress-debug-sections=zlib>
      "$<$<AND:${_orvane_debug_config},$<NOT:${_orvane_test_code}>>:-Wl,--gdb-index>"
      "$<$<AND:${_orvane_debug_config},${_orvane_test_code}>:-Wl,-T,${CMAKE_CURRENT_LIST_DIR}/no-public-names.ld>")
  endif()
endif()

# Unity batches: up to eight sources of one target are compiled as one
# translation unit, so the headers they share (gRPC, the generated schemas,
# GoogleTest, the JSON library, our own templates) are parsed and their
# templates instantiated once a batch instead of once a file: about half the
# compile time of a cold build. Names local to a file are therefore unique
# within its target. gcc takes the sources included into a batch for headers
# and reports every class of theirs that holds a type of their anonymous
# namespace, which is one translation unit here.
option(ORVANE_UNITY_BUILD "Compile each target's sources in unity batches" ON)
if(ORVANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# One precompiled header for the test binaries: GoogleTest and GoogleMock,
# with the standard headers they pull in, were parsed again by every test
# batch, over two seconds each. The header is built once, by a target of its
# own compiled like test code, and each test binary that links GoogleTest
# reuses it. gcc uses such a header only under the macros it was built with
# and says so (-Winvalid-pch, an error with -Werror), so a test binary given
# macros of its own that the header reads fails to build instead of silently
# parsing everything again. Only headers that every test binary sees under
# the same macros belong in it: fmt does not, its macros come with its
# library, which not every test links. The targets are picked once every
# target exists.
option(ORVANE_TEST_PCH "Test binaries reuse one precompiled GoogleTest header" ON)
function(_orvane_apply_test_pch)
  _orvane_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(users "")
  foreach(t ${targets})
    get_target_property(test_code ${t} ORVANE_TEST_CODE)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(test_code AND links AND ("GTest::gtest" IN_LIST links OR "GTest::gmock" IN_LIST links))
      list(APPEND users ${t})
    endif()
  endforeach()
  if(NOT users)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/orvane_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own translation unit.\n")
  add_library(orvane_test_pch OBJECT ${source})
  orvane_test_compile_options(orvane_test_pch)
  set_target_properties(orvane_test_pch PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(orvane_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(orvane_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Libraries that use threads bring -pthread, which defines a macro the
  # standard headers read: the header and every user compile with it, so
  # that one header serves all.
  target_compile_options(orvane_test_pch PRIVATE -pthread)
  foreach(t ${users})
    target_compile_options(${t} PRIVATE -pthread)
    target_precompile_headers(${t} REUSE_FROM orvane_test_pch)
  endforeach()
  # ccache caches a compile that uses the header only when told that the
  # header's macros and time stamps may be taken as they are.
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set_target_properties(orvane_test_pch ${users} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()
if(ORVANE_TEST_PCH)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orvane_apply_test_pch)
endif()
