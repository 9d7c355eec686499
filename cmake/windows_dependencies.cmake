# Dependencies of the Windows cross build (cmake/mingw-w64-x86_64.cmake), found
# in the prefix that scripts/setup-windows.sh fills. libtorrent (built there
# too) is looked for once the updater joins the Windows build.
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
# The static OpenSSL of the prefix; it needs the system's crypto and socket libraries.
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${BRENNAMOR_WINDOWS_DEPS}")
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES crypt32 ws2_32 bcrypt)
# Winsock and friends, which Asio calls.
link_libraries(ws2_32 mswsock)
