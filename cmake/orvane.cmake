# Package helpers. A package directory declares its library and its test
# binary in two calls:
#
#   orvane_package(SOURCES kxerr.cpp DEPS fmt::fmt)
#   orvane_package_test(SOURCES kxerr_test.cpp DEPS orvane::util::kxctx)
#
# The target is named after the directory (util/kxerr -> util_kxerr, alias
# orvane::util::kxerr); the test binary is <target>_test and its cases are
# registered with ctest as "<target>.<Suite>.<Case>".

# At -O3 (Release, the benchmarks' build) g++ 12 reports -Wrestrict on
# libstdc++'s own string copies, -Warray-bounds on inlined codecs behind
# size checks it cannot follow, and -Wstringop-overread on the memcmp that
# std::map's compare of std::vector<uint8_t> keys inlines to: known false
# positives of that compiler at that level. The other builds keep all three.
set(ORVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVANE_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-array-bounds>
       $<$<CONFIG:Release>:-Wno-stringop-overread>)
endif()

# Test code is compiled at -Og in the optimised builds: most of a test
# binary's compile time went into optimising code that runs a few times, while
# the libraries under test keep the build type's flags, so the tests still
# exercise the code as it ships. Its debug information is the line tables
# (-g1): a failing test's backtrace still names files and lines, and the
# variables' descriptions, about a fifth of a large test batch's compile
# time, are kept for the libraries. Debug builds keep -O0 and full debug
# information.
set(ORVANE_TEST_OPTIMIZATION $<$<NOT:$<CONFIG:Debug>>:-Og> $<$<NOT:$<CONFIG:Debug>>:-g1>)

# orvane_test_compile_options(<target>): the warnings and the optimisation of
# a test binary or of a helper program that only tests start.
# It also marks the target as test code for the link (cmake/build-cost.cmake).
function(orvane_test_compile_options target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS} ${ORVANE_TEST_OPTIMIZATION})
  set_target_properties(${target} PROPERTIES ORVANE_TEST_CODE ON)
endfunction()

function(_orvane_target_name out_name out_alias)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  string(REPLACE "/" "::" alias "${rel}")
  set(${out_name} ${name} PARENT_SCOPE)
  set(${out_alias} orvane::${alias} PARENT_SCOPE)
endfunction()

# orvane_package(SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A package without sources becomes an interface (header-only) library.
function(orvane_package)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _orvane_target_name(name alias)
  if(ARG_SOURCES)
    # A library over GoogleTest stays static even in a shared build: Debian
    # ships GoogleTest as a static library only, and a shared library of ours
    # would hold a second copy of its registry beside the test binary's.
    set(type ${ORVANE_LIBRARY_TYPE})
    if(ARG_DEPS MATCHES "GTest::" OR ARG_PRIVATE_DEPS MATCHES "GTest::")
      set(type STATIC)
    endif()
    add_library(${name} ${type} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(${alias} ALIAS ${name})
endfunction()

# orvane_package_test(SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# Links the package's own library, GoogleTest and GoogleMock. RESOURCE_LOCK
# names what the cases hold exclusively (a fixed port), so that ctest never
# runs two holders of one name at once.
function(orvane_package_test)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  _orvane_target_name(name alias)
  set(test ${name}_test)
  add_executable(${test} ${ARG_SOURCES})
  orvane_test_compile_options(${test})
  target_link_libraries(${test} PRIVATE ${alias} ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${test} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# orvane_python_peer_test(<target> SOURCES ... [DEPS ...] [RESOURCE_LOCK ...])
# A test binary whose cases have Debian's Python gRPC speak to our servers
# (qxapi/qxapiproto/python_peer.h): it gets the schema compiler, the plugin
# and the client API's schema, and the integration label, since its cases
# start processes. Cases are registered as "<package target>.<Suite>.<Case>".
# RESOURCE_LOCK as for orvane_package_test.
function(orvane_python_peer_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  _orvane_target_name(name alias)
  add_executable(${target} ${ARG_SOURCES})
  orvane_test_compile_options(${target})
  target_compile_definitions(${target} PRIVATE
    ORVANE_PROTOC="$<TARGET_FILE:protobuf::protoc>"
    ORVANE_GRPC_PYTHON_PLUGIN="/usr/bin/grpc_python_plugin"
    ORVANE_QXAPI_SCHEMA="${PROJECT_SOURCE_DIR}/qxapi/qxapiproto/proto")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  set(props LABELS integration)
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# orvane_add_subdirectories(): adds every child directory that has a
# CMakeLists.txt, so a new package needs no edit of its parent.
function(orvane_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orvane_bench(NAME bench_kv DEPS ...): one benchmark binary from every .cpp of
# the current directory (bench/<area>/), so that several issues can add files to
# one area without editing this call.
function(orvane_bench)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${ARG_NAME} ${sources})
  target_compile_options(${ARG_NAME} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  # `make bench` builds this target alone: only what the benchmarks need is
  # compiled at -O3.
  if(TARGET benchmarks)
    add_dependencies(benchmarks ${ARG_NAME})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/proto.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/layering.cmake)

# With our libraries shared, a library's private dependencies no longer reach
# the binaries that link it, as a static library's did, so a test that calls
# into one itself (its package's helpers, a library the code beside it uses)
# would not link. Every executable of the shared build links, as in the
# static build, what each of our libraries it reaches links.
function(_orvane_link_like_static)
  _orvane_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    _orvane_link_closure(${t} reached)
    set(extra "")
    foreach(lib ${reached})
      get_target_property(lib_type ${lib} TYPE)
      if(lib_type STREQUAL "SHARED_LIBRARY")
        get_target_property(direct ${lib} LINK_LIBRARIES)
        if(NOT direct)
          continue()
        endif()
        foreach(item ${direct})
          # An imported target found only in a package's own directory is
          # not known here; that package's library brings it along.
          if(TARGET ${item} OR NOT item MATCHES "::")
            list(APPEND extra ${item})
          endif()
        endforeach()
      endif()
    endforeach()
    if(extra)
      list(REMOVE_DUPLICATES extra)
      target_link_libraries(${t} PRIVATE ${extra})
    endif()
  endforeach()
endfunction()
if(ORVANE_SHARED_LIBS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orvane_link_like_static)
endif()
