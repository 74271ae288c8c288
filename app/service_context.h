// The service host: keeps the start parameters, hands the calling thread to the service
// dispatcher, builds and starts the ClusterApp when the service manager starts the service,
// reports the outcome, and stops and destroys the ClusterApp on a stop or shutdown control.
// Plain logic over the four operations of ServiceManager, the same on every platform.
#pragma once

#include <cstdint>
#include <memory>

#include "app/service_manager.h"

#include "publisher/mqtt_connect_params.h"

namespace veltrane {

class ClusterApp;

class ServiceContext {
 public:
  static constexpr char kServiceName[] = "VeltraneService";
  static constexpr std::uint32_t kControlsAccepted =
      kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;  // 7
  static constexpr std::uint32_t kRunningWaitHintMilliseconds = 9000;

  // The process's context over the platform's service manager, created on the first call
  // (made by the entry point on the main thread, before any other thread exists) and never
  // destroyed.
  static ServiceContext& instance();

  // A context over another service manager (the tests' recording stand-in).
  explicit ServiceContext(ServiceManager& manager);
  // Only contexts other than instance() are ever destroyed: an application still held is
  // stopped first, as the control handler would.
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // Stores the parameters (user name cut to 20 characters, password and client id to 50) and
  // runs the dispatcher on the calling thread; returns when it returns, at once when the process
  // was not started by the service manager.
  void run(std::uint16_t http_port, std::uint16_t mqtt_port, const char* client_id,
           const char* user_name, const char* password);

  // The parameters as run stored them.
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t mqtt_port() const { return mqtt_port_; }
  const char* client_id() const { return client_id_; }
  const char* user_name() const { return user_name_; }
  const char* password() const { return password_; }

 private:
  friend void service_main(std::uint32_t argc, char** argv);
  friend void service_control_handler(std::uint32_t control);

  void start_service();
  void handle_control(std::uint32_t control);
  void report_status();

  // The context whose run() the dispatcher is serving; the callbacks reach it through this,
  // since the service manager hands them no context of their own. Written before the
  // dispatcher starts any thread.
  static ServiceContext* serving_;

  ServiceManager& manager_;
  ServiceStatus status_;
  ServiceStatusHandle status_handle_ = nullptr;
  std::unique_ptr<ClusterApp> application_;
  std::uint16_t http_port_ = 0;
  std::uint16_t mqtt_port_ = 0;
  char user_name_[MqttConnectParams::kUserNameSize] = {};
  char password_[MqttConnectParams::kPasswordSize] = {};
  char client_id_[MqttConnectParams::kClientIdSize] = {};
};

// The service's main function, run by the dispatcher on a thread of its own; its arguments are
// ignored. Creates and starts the ClusterApp and reports running, or stopped when start failed.
void service_main(std::uint32_t argc, char** argv);

// The control handler, run on the dispatcher's thread. Stop and shutdown stop and destroy the
// ClusterApp and report stopped; every other control is ignored.
void service_control_handler(std::uint32_t control);

}  // namespace veltrane
