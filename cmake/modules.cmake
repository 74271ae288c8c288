# One static library per source folder, and the rule that keeps dependencies pointing down.
#
# Each folder's headers are reachable only through that folder's own include root: a folder
# X gets ${CMAKE_BINARY_DIR}/include/X holding one link, X -> the source folder, and only
# libraries that link X (directly or through a library that links it publicly) see it. So
# `#include "app/cluster_app.h"` in web/ does not compile: web/ does not link app/.
#
#   veltrane_module(<folder> [SOURCES <files...>] [DEPENDS <folders...>] [LIBRARIES <targets...>])
#
# creates the library veltrane_<folder> from the folder's .cpp files (or SOURCES, when given),
# linking veltrane_<dep> for each DEPENDS folder and the LIBRARIES as they are.
function(veltrane_module folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LIBRARIES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  add_library(veltrane_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(veltrane_${folder} PUBLIC ${root})
  target_compile_options(veltrane_${folder} PRIVATE ${VELTRANE_WARNINGS})
  target_compile_definitions(veltrane_${folder} PUBLIC BOOST_ASIO_NO_DEPRECATED
                                                       BOOST_BEAST_USE_STD_STRING_VIEW)
  foreach(dep ${ARG_DEPENDS})
    target_link_libraries(veltrane_${folder} PUBLIC veltrane_${dep})
  endforeach()
  if(ARG_LIBRARIES)
    target_link_libraries(veltrane_${folder} PUBLIC ${ARG_LIBRARIES})
  endif()
endfunction()
