# Browser tests: headless Chromium (Debian's) driven by playwright-core from npm, run by node's
# own test runner against the built executable and the runtime www/ folder. Screenshots of the
# main views land in <build>/screenshots.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)
endif()
add_test(NAME browser_frontend
         COMMAND ${NODE_EXECUTABLE} --test
                 ${PROJECT_SOURCE_DIR}/tests/browser/frontend.test.mjs)
set_tests_properties(browser_frontend PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "NO_COLOR=1;VELTRANE_EXECUTABLE=$<TARGET_FILE:VeltraneCluster>;VELTRANE_WWW_DIR=${VELTRANE_RUNTIME_DIR}/www;VELTRANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")

# The operations console with the real RTMP chain (nginx with its RTMP module, ffmpeg).
add_test(NAME browser_console
         COMMAND ${NODE_EXECUTABLE} --test
                 ${PROJECT_SOURCE_DIR}/tests/browser/console.test.mjs)
set_tests_properties(browser_console PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "NO_COLOR=1;VELTRANE_EXECUTABLE=$<TARGET_FILE:VeltraneCluster>;VELTRANE_WWW_DIR=${VELTRANE_RUNTIME_DIR}/www;VELTRANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")

# MQTT over WebSocket: mqtt.js in node against /mqtt, and the Streams page's live updates.
foreach(name mqtt_websocket streams_live)
  add_test(NAME browser_${name}
           COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/browser/${name}.test.mjs)
  set_tests_properties(browser_${name} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "NO_COLOR=1;VELTRANE_EXECUTABLE=$<TARGET_FILE:VeltraneCluster>;VELTRANE_WWW_DIR=${VELTRANE_RUNTIME_DIR}/www")
endforeach()
