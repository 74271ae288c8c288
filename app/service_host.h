// Service mode: hands the main thread to the platform's service manager, which starts and stops
// a ClusterApp. Returns when the service has stopped, or at once when the process was not
// started by a service manager.
#pragma once

#include <cstdint>

void run_service_host(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
                      const char* user_name, const char* password);
