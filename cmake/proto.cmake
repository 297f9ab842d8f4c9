# orvane_proto_library(NAME <target> PROTOS a.proto ... [GRPC] [IMPORT_DIRS ...])
# Compiles .proto files at build time into one library of ours, so that only
# the code that speaks the wire includes the generated headers. With GRPC the
# service stubs are generated too. Generated headers are included by the path
# of the .proto below its import directory (the current source directory by
# default), under the build tree. An import directory may be written
# "<prefix>=<dir>", as protoc takes it: the files below <dir> are then known
# by <prefix>/ and their path below <dir>.
function(orvane_proto_library)
  cmake_parse_arguments(ARG "GRPC" "NAME" "PROTOS;IMPORT_DIRS" ${ARGN})
  if(NOT ARG_IMPORT_DIRS)
    set(ARG_IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(include_flags "")
  foreach(dir ${ARG_IMPORT_DIRS})
    list(APPEND include_flags -I${dir})
  endforeach()

  set(sources "")
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    # The first import directory that holds the file names it, as in protoc.
    set(rel "")
    foreach(dir ${ARG_IMPORT_DIRS})
      set(prefix "")
      if(dir MATCHES "^([^=]+)=(.+)$")
        set(prefix "${CMAKE_MATCH_1}/")
        set(dir "${CMAKE_MATCH_2}")
      endif()
      file(RELATIVE_PATH below ${dir} ${abs})
      if(NOT below MATCHES "^\\.\\./")
        set(rel "${prefix}${below}")
        break()
      endif()
    endforeach()
    if(rel STREQUAL "")
      message(FATAL_ERROR "${proto} is in none of the import directories")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(args --cpp_out=${out_dir})
    set(deps protobuf::protoc)
    if(ARG_GRPC)
      list(APPEND outs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      list(APPEND deps gRPC::grpc_cpp_plugin)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${include_flags} ${args} ${abs}
      DEPENDS ${abs} ${deps}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND sources ${outs})
  endforeach()

  add_library(${ARG_NAME} ${ORVANE_LIBRARY_TYPE} ${sources})
  # The generated sources each define the same file-local tables.
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${ARG_NAME} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf)
  if(ARG_GRPC)
    target_link_libraries(${ARG_NAME} PUBLIC gRPC::grpc++)
  endif()
endfunction()
