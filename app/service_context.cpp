// ServiceContext: service start, controls and status reports.
#include "app/service_context.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "app/cluster_app.h"

namespace veltrane {

namespace {

// Copies at most Size - 1 characters of text and ends the copy with a NUL; a null text leaves
// an empty field.
template <std::size_t Size>
void copy_bounded(char (&field)[Size], const char* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < Size && text[n] != '\0') ++n;
    std::memcpy(field, text, n);
  }
  field[n] = '\0';
}

}  // namespace

ServiceContext* ServiceContext::serving_ = nullptr;

ServiceContext& ServiceContext::instance() {
  static ServiceContext* const context = new ServiceContext(platform_service_manager());
  return *context;
}

ServiceContext::ServiceContext(ServiceManager& manager) : manager_(manager) {}

ServiceContext::~ServiceContext() {
  if (serving_ == this) serving_ = nullptr;
  if (application_) application_->stop();
}

void ServiceContext::run(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
                         const char* user_name, const char* password) {
  http_port_ = http_port;
  mqtt_port_ = mqtt_port;
  copy_bounded(user_name_, user_name);
  copy_bounded(password_, password);
  copy_bounded(client_id_, client_id);
  serving_ = this;
  // Its result is not examined: outside the service manager it fails at once and run returns.
  manager_.start_dispatcher(kServiceName, &service_main);
}

void ServiceContext::start_service() {
  status_.service_type = kServiceWin32;
  status_.current_state = kServiceStartPending;  // not reported: the first report is the outcome
  status_.controls_accepted = kControlsAccepted;
  status_.win32_exit_code = kNoError;
  status_.service_specific_exit_code = 0;
  status_.check_point = 0;
  status_.wait_hint = 0;
  status_handle_ = manager_.register_control_handler(kServiceName, &service_control_handler);

  if (!application_) application_ = std::make_unique<ClusterApp>();
  const bool started =
      application_->start(http_port_, mqtt_port_, client_id_, user_name_, password_);

  // A failed start is reported only as stopped, with the exit codes still 0. The application
  // stays stored (its threads keep running): the handler must find it once running is reported.
  status_.current_state = started ? kServiceRunning : kServiceStopped;
  status_.check_point = 0;
  status_.wait_hint = kRunningWaitHintMilliseconds;
  report_status();
}

void ServiceContext::handle_control(std::uint32_t control) {
  if (control != kServiceControlStop && control != kServiceControlShutdown) return;
  status_.current_state = kServiceStopped;
  status_.win32_exit_code = kNoError;
  status_.check_point = 0;
  status_.wait_hint = 0;
  // A second stop finds no application and only reports stopped again.
  if (std::unique_ptr<ClusterApp> application = std::move(application_)) application->stop();
  report_status();
}

void ServiceContext::report_status() {
  // A failed report changes nothing: its error is fetched and dropped.
  if (!manager_.set_status(status_handle_, status_)) manager_.last_error();
}

void service_main(std::uint32_t, char**) {
  if (ServiceContext::serving_ != nullptr) ServiceContext::serving_->start_service();
}

void service_control_handler(std::uint32_t control) {
  if (ServiceContext::serving_ != nullptr) ServiceContext::serving_->handle_control(control);
}

}  // namespace veltrane
