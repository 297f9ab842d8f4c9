# Fuzz targets. Each target is one source file that defines
# LLVMFuzzerTestOneInput and, optionally, OrvaneFuzzSeeds (the seed inputs,
# written by our own encoders). It is built in one of two ways:
#
# - ORVANE_FUZZ=ON (make fuzz, clang-14, build-fuzz/): <name>_fuzzer, linked
#   with libFuzzer, and <name>_seeds, the same code under our own driver,
#   which writes the seeds into the run's corpus directory;
# - otherwise (make test, g++): <name>_fuzz under our own driver, registered
#   with ctest as "fuzz.<name>": it runs the seeds and every file under
#   fuzz/corpus/<name>/ and fuzz/regressions/<name>/ once.

set(ORVANE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
cmake_path(NORMAL_PATH ORVANE_FUZZ_DIR)

add_custom_target(fuzzers)

# orvane_fuzz_target(<name> <source> <libraries...>)
function(orvane_fuzz_target name source)
  set(libs ${ARGN})
  if(ORVANE_FUZZ)
    add_executable(${name}_fuzzer ${source})
    target_compile_options(${name}_fuzzer PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(${name}_fuzzer PRIVATE ${libs} orvane_fuzz_support)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    add_executable(${name}_seeds ${source})
    target_compile_options(${name}_seeds PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(${name}_seeds PRIVATE ${libs} orvane_fuzz_support orvane_fuzz_driver)
    set_target_properties(${name}_fuzzer ${name}_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name}_fuzzer ${name}_seeds)
  else()
    add_executable(${name}_fuzz ${source})
    target_compile_options(${name}_fuzz PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(${name}_fuzz PRIVATE ${libs} orvane_fuzz_support orvane_fuzz_driver)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name}_fuzz)
    add_test(NAME fuzz.${name}
             COMMAND ${name}_fuzz ${ORVANE_FUZZ_DIR}/corpus/${name} ${ORVANE_FUZZ_DIR}/regressions/${name})
  endif()
endfunction()

# orvane_fuzz_every_library(): the fuzzing build compiles every static library
# of the tree, the ones no target links included, so that code that clang
# does not take is noticed there (scripts/run-fuzz.sh checks that nothing is
# left to build). Called once every directory has been added.
function(_orvane_static_libraries dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orvane_static_libraries(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orvane_fuzz_every_library)
  if(NOT ORVANE_FUZZ)
    return()
  endif()
  _orvane_static_libraries(${PROJECT_SOURCE_DIR} libs)
  add_dependencies(fuzzers ${libs})
endfunction()
