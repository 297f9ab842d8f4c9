# Layers the build keeps apart. orvane_forbid_reach(FROM <dir> TO <dir>
# [APART]) says that nothing under the directory FROM (a top-level one or a
# floor inside one) may reach the one under TO: no target of FROM links a
# target of TO, directly or through other targets, and no file of FROM
# includes a header of TO. Test targets and test sources count like the rest:
# a lower layer that needs the upper one in its tests no longer builds and
# tests on its own.
#
# A directory written "<dir>/." is that folder without the folders below it
# that declare packages of their own (virla/. is the compiler and the VM,
# not virla/token): its own targets and the files that build them.
#
# Each pair is checked by the ctest test "layering.<FROM>_below_<TO>" (or
# "_apart_from_" for two of one floor; slashes become dots, a trailing "/."
# goes), so that `make test` fails on a breach. The links are read at
# configure time, once every target exists; the includes when the test runs,
# so that an include added since needs no new configure.

set(_ORVANE_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check-layering.cmake)

function(orvane_forbid_reach)
  cmake_parse_arguments(ARG "APART" "FROM;TO" "" ${ARGN})
  set(relation below)
  if(ARG_APART)
    set(relation apart_from)
  endif()
  # Two orders may name one pair; it is checked once.
  get_property(pairs GLOBAL PROPERTY ORVANE_FORBIDDEN_REACH)
  foreach(known below apart_from)
    if("${ARG_FROM}:${ARG_TO}:${known}" IN_LIST pairs)
      return()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVANE_FORBIDDEN_REACH "${ARG_FROM}:${ARG_TO}:${relation}")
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

# Every directory the build has read, dir and below it: a directory with a
# CMakeLists.txt that a build leaves out (bench/ when ORVANE_BENCH is off)
# has no targets to check.
function(_orvane_dirs_below dir out)
  set(dirs ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _orvane_dirs_below(${sub} more)
    list(APPEND dirs ${more})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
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

# The packages of dir, each a folder that declares targets, in the "<dir>/."
# form where packages of its own stand below it.
function(_orvane_packages_below dir out)
  _orvane_dirs_below(${PROJECT_SOURCE_DIR}/${dir} dirs)
  set(packages "")
  foreach(d ${dirs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    if(targets)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
      list(APPEND packages ${rel})
    endif()
  endforeach()
  set(own "")
  foreach(p ${packages})
    set(form ${p})
    foreach(q ${packages})
      if(q MATCHES "^${p}/")
        set(form ${p}/.)
        break()
      endif()
    endforeach()
    list(APPEND own ${form})
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

# The order that the declared dependencies give the packages of each folder
# named by orvane_layers_by_links: a package that another one links, through
# any number of others, reaches none of the packages that link it, so that
# an include which closes a cycle fails as a cross-layer include would. Only
# the libraries give the order; every target, tests included, is checked.
function(_orvane_derive_layers)
  get_property(roots GLOBAL PROPERTY ORVANE_LAYERED_BY_LINKS)
  foreach(root ${roots})
    _orvane_packages_below(${root} packages)
    foreach(p ${packages})
      _orvane_own_form(${p} pdir unused)
      get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${pdir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "EXECUTABLE" OR type STREQUAL "UTILITY")
          continue()
        endif()
        _orvane_link_closure(${t} linked)
        foreach(l ${linked})
          get_target_property(dir ${l} SOURCE_DIR)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
          if(rel STREQUAL pdir)
            continue()
          endif()
          foreach(q ${packages})
            if(q STREQUAL rel OR q STREQUAL "${rel}/.")
              orvane_forbid_reach(FROM ${q} TO ${p})
            endif()
          endforeach()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# dir without a trailing "/." and whether it had one.
function(_orvane_own_form dir out_dir out_own)
  set(own OFF)
  if(dir MATCHES "^(.*)/\\.$")
    set(dir ${CMAKE_MATCH_1})
    set(own ON)
  endif()
  set(${out_dir} ${dir} PARENT_SCOPE)
  set(${out_own} ${own} PARENT_SCOPE)
endfunction()

function(_orvane_check_reach)
  _orvane_derive_layers()
  get_property(pairs GLOBAL PROPERTY ORVANE_FORBIDDEN_REACH)
  _orvane_dirs_below(${PROJECT_SOURCE_DIR} built)
  foreach(pair ${pairs})
    string(REPLACE ":" ";" parts ${pair})
    list(GET parts 0 from)
    list(GET parts 1 to)
    list(GET parts 2 relation)
    _orvane_own_form(${from} from_dir from_own)
    _orvane_own_form(${to} to_dir to_own)
    set(breaches "")
    if("${PROJECT_SOURCE_DIR}/${from_dir}" IN_LIST built)
      if(from_own)
        get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${from_dir} PROPERTY BUILDSYSTEM_TARGETS)
      else()
        _orvane_targets_below(${PROJECT_SOURCE_DIR}/${from_dir} targets)
      endif()
      foreach(t ${targets})
        _orvane_link_closure(${t} linked)
        foreach(l ${linked})
          get_target_property(dir ${l} SOURCE_DIR)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
          if(rel STREQUAL to_dir OR (NOT to_own AND rel MATCHES "^${to_dir}/"))
            list(APPEND breaches "${t} links ${l} (${rel})")
          endif()
        endforeach()
      endforeach()
    endif()
    string(REPLACE "/" "." name "${from_dir}_${relation}_${to_dir}")
    set(links_file ${PROJECT_BINARY_DIR}/layering/${name}.links)
    list(JOIN breaches "\n" text)
    file(WRITE ${links_file} "${text}")
    add_test(NAME layering.${name}
             COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DFROM=${from_dir} -DTO=${to_dir}
                     -DFROM_OWN=${from_own} -DTO_OWN=${to_own} -DLINKS=${links_file}
                     -P ${_ORVANE_LAYERING_SCRIPT})
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvane_check_reach)

# A relative include that climbs out of its folder would reach another
# package without naming it; the pairs above judge includes by the file they
# resolve to, and this test refuses the spelling itself.
add_test(NAME layering.includes_stay_in_their_folder
         COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_LIST_DIR}/check-include-folders.cmake)

# orvane_layers(<dir>...): the directories from the bottom up; none of them
# reaches one that comes after it.
function(orvane_layers)
  set(dirs ${ARGN})
  list(LENGTH dirs n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    list(GET dirs ${i} from)
    math(EXPR next "${i} + 1")
    if(next LESS n)
      foreach(j RANGE ${next} ${last})
        list(GET dirs ${j} to)
        orvane_forbid_reach(FROM ${from} TO ${to})
      endforeach()
    endif()
  endforeach()
endfunction()

# orvane_apart(<dir> <dir>...): directories of one floor; none reaches another.
function(orvane_apart)
  foreach(from ${ARGN})
    foreach(to ${ARGN})
      if(NOT from STREQUAL to)
        orvane_forbid_reach(FROM ${from} TO ${to} APART)
      endif()
    endforeach()
  endforeach()
endfunction()

# orvane_layers_by_links(<dir>...): the packages of each folder stand in the
# order their declared dependencies give them (see _orvane_derive_layers).
function(orvane_layers_by_links)
  set_property(GLOBAL APPEND PROPERTY ORVANE_LAYERED_BY_LINKS ${ARGN})
endfunction()

# orvane_floors("<dir> <dir>..." ...): floors from the bottom up, each a list
# of directories that stand apart; no directory reaches one of its own floor
# or of a floor above it.
function(orvane_floors)
  set(below "")
  foreach(floor ${ARGN})
    separate_arguments(dirs UNIX_COMMAND "${floor}")
    list(LENGTH dirs n)
    if(n GREATER 1)
      orvane_apart(${dirs})
    endif()
    foreach(low ${below})
      foreach(high ${dirs})
        orvane_forbid_reach(FROM ${low} TO ${high})
      endforeach()
    endforeach()
    list(APPEND below ${dirs})
  endforeach()
endfunction()

# The packages' order. The client library stands below the server:
# controllers and tools link it without the platform.
orvane_layers(util configuration qxapi platform controllers cmd)
# The scripting language needs only util, and only the controllers (and what
# stands on them) use it.
orvane_layers(util virla controllers)
foreach(dir configuration qxapi platform)
  orvane_apart(virla ${dir})
endforeach()
# Benchmarks and fuzz targets stand on everything; nothing stands on them.
foreach(dir util configuration qxapi virla platform controllers cmd)
  orvane_forbid_reach(FROM ${dir} TO bench)
  orvane_forbid_reach(FROM ${dir} TO fuzz)
endforeach()
orvane_apart(bench fuzz)

# util's packages in the order of the dependencies they declare: one that
# kxlog links, kxerr among them, includes nothing of kxlog.
orvane_layers_by_links(util)

# The client library: the wire schema, the client over it, the resource kinds
# over the client.
orvane_floors(
  "qxapi/qxapiproto"
  "qxapi/qxapi"
  "qxapi/kinds")

# The scripting language: tokens, the parser, the compiler with the VM, then
# the standard modules that scripts import.
orvane_floors(
  "virla/token"
  "virla/parser"
  "virla/."
  "virla/stdlib")

# The programs stand apart: each is a thin main over a library of its own.
orvane_apart(cmd/orvane cmd/portseek cmd/qx-api-mock cmd/qx-db-cli)

# The floors of the server, from the bottom up; a floor's folders stand apart.
# Tests and their helpers count like the rest, so a test that needs a higher
# floor lives on that floor.
orvane_floors(
  "platform/db platform/pkg"
  "platform/model platform/auth"
  "platform/interfaces"
  "platform/modules"
  "platform/migrations platform/modeldb"
  "platform/core/transaction"
  "platform/core/wiring"
  "platform/core/qx"
  "platform/core/inserver platform/core/apiserver"
  "platform/core/coresvc"
  "platform/core/maintenance platform/core/testserver")

# The controllers' floors: what they all share, then the families, which stand
# apart, each in floors of its own.
orvane_floors(
  "controllers/shared/ctlconfig"
  "controllers/shared/ctlgrpc"
  "controllers/shared/ctlsdk"
  "controllers/shared/ctltesting"
  "controllers/datactl controllers/packagectl controllers/runner controllers/workflow")
orvane_floors(
  "controllers/datactl/cfg"
  "controllers/datactl/shared"
  "controllers/datactl/manager"
  "controllers/datactl/storagectl controllers/datactl/importer controllers/datactl/transfer"
  "controllers/datactl/pkg")
orvane_floors(
  "controllers/packagectl/cfg controllers/packagectl/shared"
  "controllers/packagectl/softctl")
orvane_floors(
  "controllers/runner/cfg controllers/runner/jobs"
  "controllers/runner/drivers controllers/runner/execctl"
  "controllers/runner/batchctl"
  "controllers/runner/pkg")
orvane_floors(
  "controllers/workflow/cfg controllers/workflow/lang controllers/workflow/metrics"
  "controllers/workflow/tplloader"
  "controllers/workflow/tplctl"
  "controllers/workflow/pkg")

# The engine's modules: the stores, schemas, handler registry and system
# events that stand alone, then the modules built on them.
orvane_floors(
  "platform/modules/kvstore platform/modules/controllerurls platform/modules/modhandlers platform/modules/resourceschema platform/modules/reservednames platform/modules/sysevent platform/modules/cachecleanup"
  "platform/modules/features platform/modules/instancemeta platform/modules/controllers platform/modules/notify")
