# The test of one pair of cmake/layering.cmake, run as
#   cmake -DSOURCE_ROOT=<tree> -DFROM=<dir> -DTO=<dir> [-DFROM_OWN=ON] [-DTO_OWN=ON]
#         -DLINKS=<file> -P check-layering.cmake
# LINKS holds the links across the pair that the configure step found, one a
# line. Fails with every breach listed: those links, and each include of a
# header under TO by a file under FROM. FROM_OWN (TO_OWN) leaves out the
# folders below FROM (TO) that hold a CMakeLists.txt: packages of their own.
foreach(var SOURCE_ROOT FROM TO LINKS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-layering: ${var} is not set")
  endif()
endforeach()

# The folders below dir that declare packages of their own, as paths from
# the tree's root.
function(_packages_inside dir out)
  file(GLOB_RECURSE lists LIST_DIRECTORIES false ${SOURCE_ROOT}/${dir}/*/CMakeLists.txt)
  set(dirs "")
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${SOURCE_ROOT} ${d})
    list(APPEND dirs ${rel})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# Whether path (from the tree's root) lies in one of dirs.
function(_inside path dirs out)
  set(${out} OFF PARENT_SCOPE)
  foreach(d ${dirs})
    string(FIND "${path}" "${d}/" at)
    if(at EQUAL 0)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The number of the first line of file that reads text: counted only for a
# breach, so a passing test reads each file once.
function(_line_number file text out)
  file(READ ${file} content)
  string(FIND "${content}" "${text}" offset)
  string(SUBSTRING "${content}" 0 ${offset} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n)
  math(EXPR n "${n} + 1")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# The folders left out of dir (none unless own) and how messages name it.
function(_side dir own out_apart out_label)
  set(apart "")
  set(label ${dir})
  if(own)
    _packages_inside(${dir} apart)
    set(label "${dir} (its own files)")
  endif()
  set(${out_apart} ${apart} PARENT_SCOPE)
  set(${out_label} ${label} PARENT_SCOPE)
endfunction()

_side(${FROM} "${FROM_OWN}" from_apart from_label)
_side(${TO} "${TO_OWN}" to_apart to_label)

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
set(checked 0)
foreach(f ${files})
  file(RELATIVE_PATH rel ${SOURCE_ROOT} ${f})
  _inside("${rel}" "${from_apart}" apart)
  if(apart)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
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
      _inside("${t}" "${to_apart}" apart)
      if(t MATCHES "^${TO}/" AND NOT apart)
        _line_number(${f} "${line}" at)
        string(STRIP "${line}" line)
        list(APPEND breaches "${rel}:${at}: ${line}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(LENGTH breaches n)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "${from_label} reaches ${to_label} in ${n} places:\n  ${text}")
endif()
set(n ${checked})
message(STATUS "${from_label} stays below ${to_label}: no link across, no include in ${n} files")
