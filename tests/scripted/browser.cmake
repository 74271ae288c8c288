# Node tests, run by node's own test runner against the built executable and the runtime www/
# folder: the browser tests (tests/browser/: headless Chromium, Debian's, driven by
# playwright-core from npm; screenshots of the main views land in <build>/screenshots) and the
# node clients' integration tests (tests/integration/*.test.mjs). Both start the executable with
# tests/support/server.mjs.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)
endif()
function(veltrane_node_test name file)
  add_test(NAME ${name}
           COMMAND ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tests/${file})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "NO_COLOR=1;VELTRANE_EXECUTABLE=$<TARGET_FILE:VeltraneCluster>;VELTRANE_WWW_DIR=${VELTRANE_RUNTIME_DIR}/www;VELTRANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
endfunction()
function(veltrane_browser_test name file)
  veltrane_node_test(${name} browser/${file})
endfunction()

veltrane_browser_test(browser_frontend frontend.test.mjs)
# The operations console with the real RTMP chain (nginx with its RTMP module, ffmpeg).
veltrane_browser_test(browser_console console.test.mjs)
# The Stream keys page with stream admission on and the real RTMP chain.
veltrane_browser_test(browser_stream_keys stream_keys.test.mjs)
# MQTT over WebSocket: mqtt.js in node against /mqtt.
veltrane_node_test(mqtt_websocket integration/mqtt_websocket.test.mjs)
# MQTT over WebSocket over HTTPS (wss://): mqtt.js in node with the test CA.
veltrane_node_test(mqtt_websocket_tls integration/mqtt_websocket_tls.test.mjs)
veltrane_browser_test(browser_streams_live streams_live.test.mjs)
# The Clients page with real mosquitto_sub clients.
veltrane_browser_test(browser_clients clients.test.mjs)
# The account screens: the first password change, roles, API tokens and the audit log.
veltrane_browser_test(browser_accounts accounts.test.mjs)
# The MQTT logins page with real mosquitto_sub clients.
veltrane_browser_test(browser_mqtt_logins mqtt_logins.test.mjs)
# The OpenAPI description: a real validator from npm, and the file the hub serves.
veltrane_node_test(openapi_description integration/openapi.test.mjs)
# The Overview's history charts and the alerts (MQTT and a webhook receiver on loopback).
veltrane_browser_test(browser_history_alerts history_alerts.test.mjs)
# Every section's layout at 1280 and 375 px, the stale state while the hub hangs or is stopped,
# header counts, filters, key states and publish address, clients and events pages.
veltrane_browser_test(browser_pages pages.test.mjs)
