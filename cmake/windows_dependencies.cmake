# Dependencies of the Windows cross build (cmake/mingw-w64-x86_64.cmake), found
# in the prefix that scripts/setup-windows.sh fills.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.74 EXACT REQUIRED)
# Boost.System is header-only since 1.69; the target stands for the headers.
if(NOT TARGET Boost::system)
  add_library(Boost::system INTERFACE IMPORTED)
  target_link_libraries(Boost::system INTERFACE Boost::headers)
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${BRENNAMOR_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${BRENNAMOR_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
# Winsock and friends, which Asio and libtorrent call.
link_libraries(ws2_32 mswsock)
