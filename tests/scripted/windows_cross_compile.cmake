# The Windows service host cannot run here, so CI proves at least that it builds: each Windows
# source, and the platform-free host logic they pair with, is compiled with the mingw-w64 cross
# compiler against the real windows.h (objects discarded). A missing compiler fails the test:
# scripts/install-deps installs it.
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT MINGW_CXX)
  set(MINGW_CXX x86_64-w64-mingw32-g++-posix)
endif()

foreach(source app/service_manager_win32.cpp app/executable_directory_win32.cpp
               app/console_wait_win32.cpp app/resource_limits_win32.cpp app/service_context.cpp)
  get_filename_component(name ${source} NAME_WE)
  add_test(NAME windows_cross_compile_${name}
           COMMAND ${MINGW_CXX} -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast
                   -Werror -I${PROJECT_SOURCE_DIR} -c ${PROJECT_SOURCE_DIR}/${source} -o /dev/null)
  set_tests_properties(windows_cross_compile_${name} PROPERTIES TIMEOUT 120)
endforeach()
