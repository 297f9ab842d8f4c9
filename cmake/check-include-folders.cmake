# Run as cmake -DSOURCE_ROOT=<tree> -P check-include-folders.cmake. Fails with
# every include that climbs out of its file's folder ("../x.h"): such a path
# names another package by where the includer happens to sit, which hides the
# dependency from a reader and, once moved, from the layer checks. A header of
# another folder is included by its path from the tree's root.
if(NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "check-include-folders: SOURCE_ROOT is not set")
endif()

set(breaches "")
set(n 0)
foreach(dir util configuration qxapi platform controllers cmd virla bench fuzz)
  file(GLOB_RECURSE files LIST_DIRECTORIES false
       ${SOURCE_ROOT}/${dir}/*.h ${SOURCE_ROOT}/${dir}/*.hpp ${SOURCE_ROOT}/${dir}/*.cpp ${SOURCE_ROOT}/${dir}/*.cc)
  list(LENGTH files count)
  math(EXPR n "${n} + ${count}")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*\\.\\.[/\\\\]")
    file(RELATIVE_PATH rel ${SOURCE_ROOT} ${f})
    get_filename_component(folder ${rel} DIRECTORY)
    foreach(line ${lines})
      string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
      cmake_path(SET resolved NORMALIZE "${folder}/${CMAKE_MATCH_1}")
      if(NOT resolved MATCHES "^${folder}/")
        string(STRIP "${line}" line)
        list(APPEND breaches "${rel}: ${line} (leaves ${folder})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(LENGTH breaches count)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "${count} includes leave their folder:\n  ${text}")
endif()
message(STATUS "no include of ${n} files leaves its folder")
