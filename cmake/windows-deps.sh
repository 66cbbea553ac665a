#!/usr/bin/env bash
# Cross-builds, for 32-bit Windows with mingw-w64, the libraries that Debian ships for Linux only:
# JsonCpp, OpenSSL (libcrypto, libssl), GoogleTest with GoogleMock, SQLite and libcurl (on that
# OpenSSL), all static, from Debian's own source packages with Debian's patches applied. zlib is
# Debian's own mingw-w64 build (libz-mingw-w64-dev).
#   cmake/windows-deps.sh [BUILD_DIR]      (default: build-windows)
# Everything goes under BUILD_DIR/deps: the private apt lists (the host's apt configuration is not
# touched), the sources, the build trees and the install prefix BUILD_DIR/deps/prefix, which the
# toolchain file searches. Each package leaves a stamp with its source version and this script's
# hash; a package whose stamp matches is not built again. The lists are read once: removing
# BUILD_DIR/deps/apt makes the next run read them anew and rebuild what Debian has updated since.
# KZ_JOBS caps the parallel jobs; a build log is kept per package and named when a phase fails.
set -euo pipefail
shopt -s inherit_errexit

src_root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_root/build-windows}")
deps=$build_dir/deps
prefix=$deps/prefix
apt_dir=$deps/apt
jobs=${KZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
host=i686-w64-mingw32
toolchain=$src_root/cmake/toolchains/$host.cmake
# The libraries are built anew when this script or the toolchain it builds with changes.
script_hash=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
# Source package and the stamp name of each library, in build order.
packages=(libjsoncpp openssl googletest sqlite3 curl)

phase() { echo "windows-deps: $*"; }

# run LOG COMMAND...: runs the command with its output in LOG; on failure names the log and
# shows its tail.
run() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "windows-deps: failed: $*" >&2
    echo "windows-deps: the log is $log; its last lines:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root -o Acquire::Retries=5 -q)

refresh_lists() {
  phase "reading Debian's source lists (private lists in $apt_dir)"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
  run "$deps/apt.log" apt-get "${apt_opts[@]}" update
}

# source_version PACKAGE: the newest source version the private lists offer.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n 1
}

stamp_of() { echo "$1 $2 $script_hash"; }

# fetch PACKAGE VERSION: downloads the source package and unpacks it with Debian's patches into
# $deps/src/PACKAGE-VERSION; prints that folder.
fetch() {
  local pkg=$1 version=$2 dir=$deps/src/$1-$2 log=$deps/logs/$1.log
  mkdir -p "$deps/src/download"
  (cd "$deps/src/download" && run "$log" apt-get "${apt_opts[@]}" source --download-only "$pkg=$version")
  rm -rf "$dir"
  local dsc
  dsc=$(ls "$deps/src/download/${pkg}_${version#*:}.dsc")
  run "$log" dpkg-source --no-check -x "$dsc" "$dir"
  echo "$dir"
}

cmake_build() {  # cmake_build SOURCE_DIR BUILD_SUBDIR LOG CMAKE_ARGS...
  local source=$1 bdir=$deps/build/$2 log=$3
  shift 3
  rm -rf "$bdir"
  run "$log" cmake -S "$source" -B "$bdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run "$log" cmake --build "$bdir" -j "$jobs"
  run "$log" cmake --install "$bdir"
}

build_libjsoncpp() {  # SOURCE LOG
  cmake_build "$1" jsoncpp "$2" -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON
}

build_googletest() {  # SOURCE LOG
  cmake_build "$1" googletest "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_openssl() {  # SOURCE LOG
  local bdir=$deps/build/openssl
  rm -rf "$bdir"
  mkdir -p "$bdir"
  # no-asm: the perlasm modules would need nasm; no-shared: static libcrypto and libssl only.
  (cd "$bdir" && run "$2" env CC=gcc-posix CXX=g++-posix "$1/Configure" mingw no-asm no-shared \
     no-tests --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
     --openssldir="$prefix/ssl")
  run "$2" make -C "$bdir" -j "$jobs" build_libs
  run "$2" make -C "$bdir" install_dev
}

# The sqlite3 source tree cross-builds badly (its generators would be built with the cross
# compiler), so the amalgamation is generated on the build machine (tclsh) and compiled alone,
# with the options of Debian's own build.
sqlite_options=(-DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
  -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
  -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION
  -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000)

build_sqlite3() {  # SOURCE LOG
  local bdir=$deps/build/sqlite3 version
  rm -rf "$bdir"
  mkdir -p "$bdir"
  (cd "$bdir" && run "$2" "$1/configure" --disable-tcl --disable-readline --disable-editline)
  run "$2" make -C "$bdir" -j "$jobs" sqlite3.c
  run "$2" $host-gcc-posix -O2 -fno-strict-aliasing "${sqlite_options[@]}" -c "$bdir/sqlite3.c" \
    -o "$bdir/sqlite3.o"
  run "$2" $host-ar rcs "$bdir/libsqlite3.a" "$bdir/sqlite3.o"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  install -m 644 "$bdir/sqlite3.h" "$1/src/sqlite3ext.h" "$prefix/include/"
  install -m 644 "$bdir/libsqlite3.a" "$prefix/lib/"
  version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$bdir/sqlite3.h")
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
}

# libcurl for the HTTPS library: HTTP and HTTPS alone, on the OpenSSL above and zlib, with no
# other library (no libssh2, nghttp2, libidn2, libpsl, LDAP, brotli, zstd) and no CA bundle or
# folder of its own: the HTTPS library hands it the certificates to trust. OpenSSL's
# configuration file is not loaded (its place is a folder of this build machine). The source
# unpacks with Debian's patches for its GnuTLS and NSS flavours on top; those are taken off again,
# as Debian does for the OpenSSL flavour.
build_curl() {  # SOURCE LOG
  local patch
  for patch in 99_nss 90_gnutls; do
    run "$2" patch -d "$1" -R -p1 -i "$1/debian/patches/$patch.patch"
  done
  cmake_build "$1" curl "$2" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_OPENSSL=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_WINDOWS_SSPI=OFF
}

mkdir -p "$deps/stamps" "$deps/logs" "$prefix"
todo=()
[ -d "$apt_dir/lists" ] || refresh_lists
for pkg in "${packages[@]}"; do
  version=$(source_version "$pkg")
  if [ -z "$version" ]; then
    refresh_lists
    version=$(source_version "$pkg")
    [ -n "$version" ] || { echo "windows-deps: no source package $pkg in Debian's lists" >&2; exit 1; }
  fi
  if [ "$(cat "$deps/stamps/$pkg" 2>/dev/null)" = "$(stamp_of "$pkg" "$version")" ]; then
    continue
  fi
  todo+=("$pkg=$version")
done
if [ ${#todo[@]} -eq 0 ]; then
  phase "up to date in $prefix"
  exit 0
fi
for item in "${todo[@]}"; do
  pkg=${item%%=*}
  version=${item#*=}
  log=$deps/logs/$pkg.log
  : >"$log"
  rm -f "$deps/stamps/$pkg"
  start=$SECONDS
  phase "$pkg $version: fetching and unpacking the source with Debian's patches"
  dir=$(fetch "$pkg" "$version")
  phase "$pkg $version: building with $jobs jobs (log: $log)"
  "build_$pkg" "$dir" "$log"
  stamp_of "$pkg" "$version" >"$deps/stamps/$pkg"
  phase "$pkg $version: installed in $prefix ($((SECONDS - start)) s)"
done
