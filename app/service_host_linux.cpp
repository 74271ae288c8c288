// Service mode on Linux.
#include "app/service_host.h"

void run_service_host(std::uint16_t, std::uint16_t, const char*, const char*, const char*) {}
