# The test of one pair of cmake/layering.cmake, run as
#   cmake -DSOURCE_ROOT=<tree> -DFROM=<dir> -DTO=<dir> -DLINKS=<file> -P check-layering.cmake
# LINKS holds the links across the pair that the configure step found, one a
# line. Fails with every breach listed: those links, and each include of a
# header under TO by a file under FROM.
foreach(var SOURCE_ROOT FROM TO LINKS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-layering: ${var} is not set")
  endif()
endforeach()

set(breaches "")
if(EXISTS ${LINKS})
  file(STRINGS ${LINKS} links)
  list(APPEND breaches ${links})
else()
  list(APPEND breaches "${LINKS} is missing: configure again")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
     ${SOURCE_ROOT}/${FROM}/*.h ${SOURCE_ROOT}/${FROM}/*.hpp ${SOURCE_ROOT}/${FROM}/*.cpp ${SOURCE_ROOT}/${FROM}/*.cc)
# An include is judged by the file it names, not by its spelling: a path
# with "." or ".." segments or doubled slashes is normalised first, and one
# that does not resolve from the tree's root is resolved from the including
# file's folder, as the compiler would for a quoted include.
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  file(RELATIVE_PATH rel ${SOURCE_ROOT} ${f})
  get_filename_component(folder ${rel} DIRECTORY)
  foreach(line ${lines})
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(spelled "${CMAKE_MATCH_1}")
    set(targets "")
    cmake_path(SET from_root NORMALIZE "${spelled}")
    list(APPEND targets "${from_root}")
    if(line MATCHES "\"")
      cmake_path(SET from_folder NORMALIZE "${folder}/${spelled}")
      list(APPEND targets "${from_folder}")
    endif()
    foreach(t ${targets})
      if(t MATCHES "^${TO}/")
        string(STRIP "${line}" line)
        list(APPEND breaches "${rel}: ${line}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(LENGTH breaches n)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "${FROM} reaches ${TO} in ${n} places:\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "${FROM} stays below ${TO}: no link across, no include in ${n} files")
