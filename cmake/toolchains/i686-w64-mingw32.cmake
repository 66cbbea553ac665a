# 32-bit Windows with Debian's mingw-w64 cross compilers (package g++-mingw-w64-i686-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KZ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KZ_MINGW_PREFIX}-windres)

# The libraries that Debian ships for Linux only are cross-built by cmake/windows-deps.sh into
# build-windows/deps/prefix (KZ_WINDOWS_DEPS elsewhere); zlib is Debian's own mingw-w64 build.
if(NOT KZ_WINDOWS_DEPS)
  get_filename_component(KZ_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build-windows/deps/prefix"
                         ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KZ_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH ${KZ_WINDOWS_DEPS} /usr/${KZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KZ_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Only static libcrypto and libssl exist; this also brings their Windows libraries along.
set(OPENSSL_USE_STATIC_LIBS TRUE)
# libz-mingw-w64-dev has both; the import library would make programs need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS TRUE)

# Programs carry the compiler's runtime (libstdc++, libgcc, winpthread) inside, so they run from
# any folder, under wine too, without those DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# So do the modules (KzSPA.dll): the client loads them into its own process, which has none of
# those DLLs.
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
