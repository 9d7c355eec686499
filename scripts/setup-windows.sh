#!/usr/bin/env bash
# Prepares the 64-bit Windows cross build: Debian's mingw-w64 compiler and wine64,
# the libraries the project links (liblzma, zstd, OpenSSL, libtorrent-rasterbar,
# libdivsufsort, GoogleTest) built static from Debian's source packages, Debian's
# static zlib for mingw-w64 (for the tests), and a wine prefix.
# Everything it downloads or builds goes under build-windows/. Safe to run again:
# each library is rebuilt only when its source version changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${BRENNAMOR_WINDOWS_BUILD:-$root/build-windows}"
deps="$out/deps"
prefix="$deps/prefix"
jobs="${BRENNAMOR_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
started=$(date +%s)
mkdir -p "$deps" "$prefix/include" "$prefix/lib"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- apt packages -------------------------------------------------------------
wanted=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine
        dpkg-dev cmake ninja-build make perl libboost1.74-dev googletest libdivsufsort-dev
        libz-mingw-w64-dev)
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- source versions: the same as the Linux build's packages --------------------
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
declare -A version=(
  [xz-utils]=$(source_version liblzma-dev)
  [libzstd]=$(source_version libzstd-dev)
  [openssl]=$(source_version libssl-dev)
  [libtorrent-rasterbar]=$(source_version libtorrent-rasterbar-dev)
  [googletest]=$(source_version googletest)
  [libdivsufsort]=$(source_version libdivsufsort-dev)
)

# A private apt configuration: deb-src lines of its own, its own lists and cache;
# the system's sources and state stay untouched.
apt_dir="$deps/apt"
private_apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1"
             -o "APT::Sandbox::User=root")
apt_ready=0
prepare_apt() {
  [ "$apt_ready" -eq 0 ] || return 0
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
  cat > "$apt_dir/sources.list" <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
LIST
  apt-get "${private_apt[@]}" update -qq
  apt_ready=1
}

# Unpacks the Debian source package $1 (at the Linux build's version) into
# $deps/src/$1-<version> and prints that folder.
unpack_source() {
  local name=$1 wanted_version=${version[$1]}
  local dir="$deps/src/$name-$wanted_version"
  if [ ! -f "$dir/.unpacked" ]; then
    prepare_apt >&2
    rm -rf "$dir" "$deps/download/$name"
    mkdir -p "$deps/download/$name" "$deps/src"
    # The Linux build's version where the mirror still has it, else bookworm's
    # current one (a security pool may list files it no longer serves).
    local choice
    for choice in "$name=$wanted_version" "$name/bookworm-security" "$name/bookworm-updates" "$name/bookworm"; do
      rm -f "$deps/download/$name/"*
      (cd "$deps/download/$name" && apt-get "${private_apt[@]}" source --download-only -qq "$choice" >/dev/null 2>&1) &&
        break
    done
    ls "$deps/download/$name/"*.dsc >/dev/null 2>&1 || { echo "setup-windows: cannot fetch the source of $name" >&2; exit 1; }
    (cd "$deps/download/$name" && dpkg-source --no-check -x ./*.dsc "$dir" >/dev/null)
    # The version really built, for the record.
    (cd "$deps/download/$name" && ls ./*.dsc) > "$dir/.unpacked"
  fi
  echo "$dir"
}

stamp() { echo "$deps/stamps/$1-${version[$1]}"; }
built() { [ -f "$(stamp "$1")" ]; }
mark_built() { mkdir -p "$deps/stamps"; rm -f "$deps/stamps/$1-"*; touch "$(stamp "$1")"; }
# Runs one library's build with its output in a log, shown only when it fails.
timed() {
  local t0 log="$deps/logs/$1.log"
  t0=$(date +%s)
  mkdir -p "$deps/logs"
  if ! "$@" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "setup-windows: $1 failed (whole log: $log)" >&2
    exit 1
  fi
  echo "setup-windows: $1 took $(( $(date +%s) - t0 )) s"
}

cmake_static() {  # source folder, build folder, extra CMake arguments...
  local src=$1 bld=$2; shift 2
  nice cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBRENNAMOR_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
    nice cmake --build "$bld" -j "$jobs" &&
    cmake --install "$bld"
}

# Boost stays header-only: the Linux package's headers serve both builds.
ln -sfn /usr/include/boost "$prefix/include/boost"

build_xz() {
  local src; src=$(unpack_source xz-utils)
  local bld="$deps/build/xz-utils"
  rm -rf "$bld"; mkdir -p "$bld"
  (cd "$bld" && nice "$src/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
     --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
     --disable-scripts --disable-doc --disable-nls CC=$host-gcc-posix &&
   nice make -j "$jobs" -C src/liblzma && make -C src/liblzma install)
}

build_zstd() {
  local src; src=$(unpack_source libzstd)
  rm -rf "$deps/build/zstd"
  cmake_static "$src/build/cmake" "$deps/build/zstd" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON
}

build_openssl() {
  local src; src=$(unpack_source openssl)
  local bld="$deps/build/openssl"
  rm -rf "$bld"; mkdir -p "$bld"
  (cd "$bld" && nice perl "$src/Configure" mingw64 no-shared no-tests \
     --cross-compile-prefix=$host- CC=gcc-posix --prefix="$prefix" --libdir=lib &&
   nice make -j "$jobs" build_libs && make install_dev)
}

build_libtorrent() {
  local src; src=$(unpack_source libtorrent-rasterbar)
  rm -rf "$deps/build/libtorrent"
  cmake_static "$src" "$deps/build/libtorrent" -DCMAKE_CXX_STANDARD=17 -Dstatic_runtime=OFF \
    -Dencryption=ON -Dpython-bindings=OFF -Dbuild_tests=OFF -Dbuild_examples=OFF -Dbuild_tools=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
}

build_divsufsort() {
  local src; src=$(unpack_source libdivsufsort)
  rm -rf "$deps/build/divsufsort"
  # The 32-bit index only, which the patch makers use; single-threaded.
  cmake_static "$src" "$deps/build/divsufsort" -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=OFF -DUSE_OPENMP=OFF
}

build_googletest() {
  rm -rf "$deps/build/googletest"
  cmake_static /usr/src/googletest "$deps/build/googletest" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON
}

# GoogleTest first: the tests of the platform layer need nothing else.
for library in googletest xz-utils libzstd openssl libtorrent-rasterbar libdivsufsort; do
  built "$library" && continue
  echo "setup-windows: building $library ${version[$library]}"
  case $library in
    xz-utils) timed build_xz ;;
    libzstd) timed build_zstd ;;
    openssl) timed build_openssl ;;
    libtorrent-rasterbar) timed build_libtorrent ;;
    googletest) timed build_googletest ;;
    libdivsufsort) timed build_divsufsort ;;
  esac
  mark_built "$library"
done

# --- wine prefix ----------------------------------------------------------------
wineprefix="$out/wineprefix"
if [ ! -f "$wineprefix/system.reg" ]; then
  echo "setup-windows: making the wine prefix"
  WINEPREFIX="$wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" \
    timeout 300 env -u DISPLAY -u WAYLAND_DISPLAY /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$wineprefix" timeout 60 /usr/lib/wine/wineserver -w || true
  [ -f "$wineprefix/system.reg" ] || { echo "setup-windows: wineboot made no prefix" >&2; exit 1; }
fi

echo "setup-windows: ready in $(( $(date +%s) - started )) s (prefix $prefix)"
