# Dependencies of the Windows cross build (cmake/mingw-w64-x86_64.cmake), found
# in the prefix that scripts/setup-windows.sh fills. OpenSSL and libtorrent
# (built there too) are looked for once the layers that use them (crypt, the
# updater) join the Windows build.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.74 EXACT REQUIRED)
# Boost.System is header-only since 1.69; the target stands for the headers.
if(NOT TARGET Boost::system)
  add_library(Boost::system INTERFACE IMPORTED)
  target_link_libraries(Boost::system INTERFACE Boost::headers)
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${BRENNAMOR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
# Winsock and friends, which Asio calls.
link_libraries(ws2_32 mswsock)
# The patch makers' suffix sorting, built by scripts/setup-windows.sh.
find_library(DIVSUFSORT_LIBRARY divsufsort REQUIRED)
find_path(DIVSUFSORT_INCLUDE_DIR divsufsort.h REQUIRED)
add_library(divsufsort::divsufsort STATIC IMPORTED)
set_target_properties(divsufsort::divsufsort PROPERTIES IMPORTED_LOCATION "${DIVSUFSORT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${DIVSUFSORT_INCLUDE_DIR}")
# Debian's static zlib for mingw-w64 (libz-mingw-w64-dev), which the tests use.
find_library(ZLIB_STATIC_LIBRARY libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${ZLIB_STATIC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZLIB_INCLUDE_DIR}")
