# Every third-party library is found once, here, so that a package's
# CMakeLists.txt only names the targets it links.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# The heavier libraries are optional at configure time so that the foundation
# builds while they are being installed; packages that need them fail loudly.
find_package(RocksDB CONFIG QUIET)
# Debian's RocksDB::rocksdb is a static archive built without -fPIC, which
# no shared library can take; with our libraries shared, the target names
# Debian's shared RocksDB instead, so that a process holds one copy of it.
if(ORVANE_SHARED_LIBS AND TARGET RocksDB::rocksdb AND TARGET RocksDB::rocksdb-shared)
  foreach(config IN ITEMS "" _NONE _DEBUG _RELEASE _RELWITHDEBINFO)
    get_target_property(shared_location RocksDB::rocksdb-shared IMPORTED_LOCATION${config})
    if(shared_location)
      set_target_properties(RocksDB::rocksdb PROPERTIES IMPORTED_LOCATION${config} ${shared_location})
    endif()
  endforeach()
endif()
find_package(Protobuf QUIET)
find_package(gRPC CONFIG QUIET)
find_package(nlohmann_json QUIET)
find_package(yaml-cpp QUIET)
find_package(CLI11 CONFIG QUIET)
find_package(LibArchive QUIET)
find_package(CURL QUIET)
find_package(prometheus-cpp CONFIG QUIET)
find_package(tl-expected CONFIG QUIET)
find_package(pugixml CONFIG QUIET)
find_package(Boost 1.74 CONFIG QUIET)  # the HTTP server's event loop (Asio, Beast): headers only
pkg_check_modules(RE2 QUIET IMPORTED_TARGET re2)
pkg_check_modules(LDAP QUIET IMPORTED_TARGET ldap)
pkg_check_modules(LIBJWT QUIET IMPORTED_TARGET libjwt)
pkg_check_modules(UUID QUIET IMPORTED_TARGET uuid)
pkg_check_modules(LIBXCRYPT QUIET IMPORTED_TARGET libxcrypt)
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)

if(ORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The allocator the programs run on: one with a cache of freed chunks per
# thread, refilled and drained in batches. Under glibc's a tenth of the
# server's CPU went to malloc and free, with waits on the arenas' locks
# among its threads, whose calls are parsed on one thread, committed on
# another and answered on the first. The sanitizer builds keep their own
# allocator, which checks every access.
add_library(orvane_program_allocator INTERFACE)
if(NOT ORVANE_SANITIZE AND NOT ORVANE_FUZZ)
  find_library(ORVANE_TCMALLOC_LIBRARY NAMES tcmalloc_minimal libtcmalloc_minimal.so.4 REQUIRED)
  # Nothing in the program names it: it replaces malloc and free for the
  # whole process only when it comes before the C library.
  target_link_libraries(orvane_program_allocator INTERFACE
    "-Wl,--push-state,--no-as-needed" ${ORVANE_TCMALLOC_LIBRARY} "-Wl,--pop-state")
endif()
