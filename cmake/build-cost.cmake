# What a cold build costs, kept low where it does not change the code that
# ships: the fastest linker that links here, and test discovery when ctest
# runs instead of at build time.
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
