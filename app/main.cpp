// Process entry: scan the command line, then run in console mode (-d) or hand over to the
// service host.
#include <cstdio>
#include <memory>

#include "app/cluster_app.h"
#include "common/fixed_lines.h"
#include "common/log.h"
#include "app/command_line.h"
#include "app/console_wait.h"
#include "app/executable_directory.h"
#include "app/resource_limits.h"
#include "app/service_context.h"

using namespace veltrane;

namespace {

int run_console(const CommandLineOptions& o) {
  log_banner(o.http_port);
  block_stop_signals();
  auto app = std::make_unique<ClusterApp>();
  app->start(static_cast<std::uint16_t>(o.http_port), static_cast<std::uint16_t>(o.mqtt_port),
             o.client_id, o.user_name, o.password);
  wait_for_console_or_stop_signal();
  app->stop();
  app.reset();
  return 0;
}

int run_service(const CommandLineOptions& o) {
  char directory[kMaxPath] = {};
  if (executable_directory(directory)) change_directory(directory);
  use_shared_settings_file();
  ServiceContext::instance().run(static_cast<std::uint16_t>(o.http_port),
                                 static_cast<std::uint16_t>(o.mqtt_port), o.client_id, o.user_name,
                                 o.password);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines go out as they are written, also into a pipe or a service journal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_open_file_limit();
  const CommandLineScan scan = scan_command_line(argc, argv);
  if (scan.show_usage) {
    std::fputs(usage_line().c_str(), stdout);
    std::fflush(stdout);
    return -1;
  }
  return scan.options.console_mode ? run_console(scan.options) : run_service(scan.options);
}
