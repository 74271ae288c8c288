# The libraries scripts/third-party builds from Debian's packages into its cache (outside the
# clone), as imported targets:
#   paho::mqtt3a    the asynchronous MQTT client with the repair of its failed-write double free
#   paho::mqtt3as   the same with TLS (OpenSSL); the one the publisher links
# PAHO_MQTT3A and PAHO_INCLUDE name the same library for the lines that still use them.
# VELTRANE_HAVE_PAHO is OFF in the Windows build, which publishes with its own MQTT client.
# The script runs here (quick once its cache is filled; it builds what is missing).

set(_veltrane_third_party_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/third-party)

if(VELTRANE_DEPS_TARGET STREQUAL "x86_64-w64-mingw32")
  # The toolchain file ran the script already (cmake/mingw-w64-x86_64.cmake); no MQTT library.
  set(_veltrane_paho_prefix "")
else()
  execute_process(COMMAND ${_veltrane_third_party_script} --print-cmake
                  OUTPUT_VARIABLE _veltrane_third_party RESULT_VARIABLE _veltrane_rc)
  if(NOT _veltrane_rc EQUAL 0)
    message(FATAL_ERROR "scripts/third-party failed (${_veltrane_rc}); see its output above")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/third_party_paths.cmake "${_veltrane_third_party}")
  include(${CMAKE_BINARY_DIR}/third_party_paths.cmake)
  set(_veltrane_paho_prefix "${VELTRANE_PAHO_PREFIX}")
endif()

set(VELTRANE_HAVE_PAHO OFF)
if(_veltrane_paho_prefix)
  set(VELTRANE_HAVE_PAHO ON)
  # The repair is made for one Debian version of the library: anything else stops here.
  file(READ ${_veltrane_paho_prefix}/debian-version _veltrane_paho_version)
  string(STRIP "${_veltrane_paho_version}" _veltrane_paho_version)
  if(NOT _veltrane_paho_version STREQUAL "1.3.12-1")
    message(FATAL_ERROR "MQTT client library ${_veltrane_paho_version} in ${_veltrane_paho_prefix}: "
                        "its failed-write repair is made for 1.3.12-1")
  endif()

  find_package(OpenSSL REQUIRED)
  set(_veltrane_paho_link Threads::Threads)
  set(_veltrane_paho_tls_link OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  if(WIN32)
    list(APPEND _veltrane_paho_link ws2_32 rpcrt4 crypt32)
    list(APPEND _veltrane_paho_tls_link ws2_32 rpcrt4 crypt32)
  endif()
  foreach(_variant mqtt3a mqtt3as)
    add_library(paho::${_variant} STATIC IMPORTED GLOBAL)
    set_target_properties(paho::${_variant} PROPERTIES
      IMPORTED_LOCATION ${_veltrane_paho_prefix}/lib/libpaho-${_variant}.a
      INTERFACE_INCLUDE_DIRECTORIES ${_veltrane_paho_prefix}/include)
  endforeach()
  set_target_properties(paho::mqtt3a PROPERTIES INTERFACE_LINK_LIBRARIES "${_veltrane_paho_link}")
  set_target_properties(paho::mqtt3as PROPERTIES
    INTERFACE_LINK_LIBRARIES "${_veltrane_paho_tls_link}")

  # The repaired archives are the ones linked: a program that needs the repair's entry point
  # links against each.
  foreach(_variant mqtt3a mqtt3as)
    get_filename_component(_veltrane_name ${_veltrane_paho_prefix} NAME)
    set(_veltrane_key VELTRANE_PAHO_${_variant}_REPAIR_LINKS_${_veltrane_name})
    if(DEFINED CACHE{${_veltrane_key}})
      continue()
    endif()
    set(_veltrane_probe ${CMAKE_BINARY_DIR}/CMakeFiles/paho_repair_probe.c)
    file(WRITE ${_veltrane_probe}
      "#include <MQTTAsync.h>\n"
      "#include <stdio.h>\n"
      "int veltrane_start_publish_repaired(void*, void*, int, int, void*);\n"
      "int main(void) {\n"
      "  printf(\"%p\", (void*)&veltrane_start_publish_repaired);\n"
      "  return MQTTAsync_getVersionInfo() == NULL;\n"
      "}\n")
    try_compile(_veltrane_paho_links ${CMAKE_BINARY_DIR}/CMakeFiles/paho_repair_probe_${_variant}
                SOURCES ${_veltrane_probe}
                LINK_LIBRARIES paho::${_variant}
                OUTPUT_VARIABLE _veltrane_probe_output)
    if(NOT _veltrane_paho_links)
      message(FATAL_ERROR "libpaho-${_variant}.a in ${_veltrane_paho_prefix} does not link with "
                          "its repair:\n${_veltrane_probe_output}")
    endif()
    set(${_veltrane_key} ON CACHE INTERNAL "")
  endforeach()

  set(PAHO_MQTT3A paho::mqtt3a)
  set(PAHO_INCLUDE ${_veltrane_paho_prefix}/include)
endif()
