# Layers the build keeps apart. orvane_forbid_reach(FROM <dir> TO <dir>)
# says that nothing under the top-level directory FROM may reach the one
# under TO: no target of FROM links a target of TO, directly or through
# other targets, and no file of FROM includes a header of TO. Test targets
# and test sources count like the rest: a lower layer that needs the upper
# one in its tests no longer builds and tests on its own.
#
# Each pair is checked by the ctest test "layering.<FROM>_below_<TO>", so
# that `make test` fails on a breach. The links are read at configure time,
# once every target exists; the includes when the test runs, so that an
# include added since needs no new configure.

set(_ORVANE_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check-layering.cmake)

function(orvane_forbid_reach)
  cmake_parse_arguments(ARG "" "FROM;TO" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANE_FORBIDDEN_REACH "${ARG_FROM}:${ARG_TO}")
endfunction()

# The targets declared in dir and below it.
function(_orvane_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _orvane_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every target of the tree that target links, through any number of others.
function(_orvane_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    get_target_property(type ${t} TYPE)
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND items ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND items ${iface})
    endif()
    foreach(item ${items})
      # A static library's private dependencies come as $<LINK_ONLY:...>.
      if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(NOT TARGET ${item})
        continue()
      endif()
      get_target_property(real ${item} ALIASED_TARGET)
      if(real)
        set(item ${real})
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(imported OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      list(APPEND queue ${item})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_orvane_check_reach)
  get_property(pairs GLOBAL PROPERTY ORVANE_FORBIDDEN_REACH)
  foreach(pair ${pairs})
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 from)
    list(GET parts 1 to)
    set(breaches "")
    if(EXISTS ${PROJECT_SOURCE_DIR}/${from}/CMakeLists.txt)
      _orvane_targets_below(${PROJECT_SOURCE_DIR}/${from} targets)
      foreach(t ${targets})
        _orvane_link_closure(${t} linked)
        foreach(l ${linked})
          get_target_property(dir ${l} SOURCE_DIR)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
          if(rel STREQUAL to OR rel MATCHES "^${to}/")
            list(APPEND breaches "${t} links ${l} (${rel})")
          endif()
        endforeach()
      endforeach()
    endif()
    set(links_file ${PROJECT_BINARY_DIR}/layering/${from}_below_${to}.links)
    list(JOIN breaches "\n" text)
    file(WRITE ${links_file} "${text}")
    add_test(NAME layering.${from}_below_${to}
             COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DFROM=${from} -DTO=${to}
                     -DLINKS=${links_file} -P ${_ORVANE_LAYERING_SCRIPT})
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvane_check_reach)

# The client library stands below the server: controllers and tools link it
# without the platform.
orvane_forbid_reach(FROM qxapi TO platform)
