# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (posix threads), against the
# libraries scripts/third-party --windows builds into its cache: SQLite, libsodium and OpenSSL as
# static libraries, Boost's headers through a folder of their own. (The publisher uses its own
# MQTT client here: publisher/asio_link.*.)
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Executables are linked with -static: the C and C++ runtimes and winpthread go into the .exe,
# which then needs only the DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTRANE_DEPS_TARGET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The toolchain file is read again for every compiler check; the script runs once per cmake run.
if(NOT DEFINED ENV{VELTRANE_WINDOWS_DEPS})
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/third-party --windows --print-cmake
                  OUTPUT_VARIABLE _veltrane_windows_deps RESULT_VARIABLE _veltrane_rc)
  if(NOT _veltrane_rc EQUAL 0)
    message(FATAL_ERROR "scripts/third-party --windows failed (${_veltrane_rc})")
  endif()
  set(ENV{VELTRANE_WINDOWS_DEPS} "${_veltrane_windows_deps}")
endif()
string(REPLACE "\n" ";" _veltrane_lines "$ENV{VELTRANE_WINDOWS_DEPS}")
foreach(_veltrane_line IN LISTS _veltrane_lines)
  if(_veltrane_line MATCHES "^set\\(([A-Z_]+) \"(.*)\"\\)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()

list(APPEND CMAKE_FIND_ROOT_PATH ${VELTRANE_WINDOWS_SQLITE_PREFIX} ${VELTRANE_WINDOWS_SODIUM_PREFIX}
     ${VELTRANE_WINDOWS_OPENSSL_PREFIX} ${VELTRANE_WINDOWS_BOOST_PREFIX})
set(OPENSSL_ROOT_DIR ${VELTRANE_WINDOWS_OPENSSL_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_INCLUDE_DIR ${VELTRANE_WINDOWS_BOOST_PREFIX}/include)
# pkg-config answers from the cross-built libraries only (sqlite3, libsodium, openssl).
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELTRANE_WINDOWS_SQLITE_PREFIX}/lib/pkgconfig:${VELTRANE_WINDOWS_SODIUM_PREFIX}/lib/pkgconfig:${VELTRANE_WINDOWS_OPENSSL_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
