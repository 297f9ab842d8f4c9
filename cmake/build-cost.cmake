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
