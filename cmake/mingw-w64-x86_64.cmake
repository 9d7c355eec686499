# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), the
# libraries from scripts/setup-windows.sh, and wine64 to run what was built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT BRENNAMOR_WINDOWS_DEPS)
  if(DEFINED ENV{BRENNAMOR_WINDOWS_DEPS})
    set(BRENNAMOR_WINDOWS_DEPS "$ENV{BRENNAMOR_WINDOWS_DEPS}")
  else()
    get_filename_component(BRENNAMOR_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix" ABSOLUTE)
  endif()
endif()
# try_compile projects see the toolchain again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENNAMOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${BRENNAMOR_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${BRENNAMOR_WINDOWS_DEPS}")

# Boost is header-only here: its headers are linked into the prefix, and the
# Linux package's CMake files (which name Linux libraries) must not be used.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_INCLUDEDIR "${BRENNAMOR_WINDOWS_DEPS}/include")

# Windows 10 interfaces (BCryptHash and friends); Boost 1.74's Asio misses an
# include of <utility> under C++20 with this compiler.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -include utility")
# One self-contained .exe each: no libstdc++/libgcc/winpthread DLLs to find under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
