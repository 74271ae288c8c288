// HubApi: the application's answer to HTTP requests. It owns the user store, the login sessions
// and the password worker, and the endpoint groups that use them, and implements the web
// server's RequestHandler: the API paths go to their endpoint, the sweep ends idle sessions.
//
// Owned by ClusterApp. open() and stop() run on the main thread; everything else on the web
// thread, except the password checks, which run on the worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "users/audit_log.h"
#include "web/request_handler.h"

namespace veltrane {

class ApiTokenDb;
class AuditEndpoints;
class AuthEndpoints;
class TokenEndpoints;
class ClientEndpoints;
class MqttBroker;
class ConsoleEndpoints;
class FleetEndpoints;
class HubMonitor;
class HubViews;
struct MqttConnectParams;
struct PublisherTarget;
class MediaFleet;
class MetricsEndpoint;
class MqttLoginDb;
class MqttLoginEndpoints;
class MqttWebSocketEndpoint;
class WebSocketSink;
class ReplyTimeHistogram;
class RouteGuard;
struct RouteTargets;
class StreamRegistry;
struct HubSettings;
struct StoreSettings;
struct ConsoleFacts;
struct ConsoleWarning;
class BackgroundWorker;
class LoginSessionTable;
class MqttPublisher;
class StreamAdmission;
class StreamEventGuard;
class PasswordQueue;
class StreamEvents;
class PgPool;
class SharedAdmission;
class StreamKeyDb;
class StreamKeyEndpoints;
class StreamKeyStore;
class SharedSessions;
class UserDb;
class UserEndpoints;
namespace mqtt {
struct BrokerLimits;
}

class HubApi final : public RequestHandler {
 public:
  explicit HubApi(MqttPublisher& publisher);
  ~HubApi() override;
  HubApi(const HubApi&) = delete;
  HubApi& operator=(const HubApi&) = delete;

  // Opens data.db (in the working folder or data_dir) with the first administrator's digest and
  // reads the stream-event guards from settings; false after printing why (a bad digest setting, a
  // store that cannot be opened, a malformed stream_events_allow, stream_admission on without
  // either stream-event guard).
  bool open(const HubSettings& settings);
  // Reads the settings (stream registry bounds, metrics_token, stream_admission, http_host_names,
  // the broker's topic bounds that stream names must keep within) and what the console shows
  // about the process. Runs on the main thread before the web server starts.
  void configure(const HubSettings& settings, const ConsoleFacts& facts);
  // A condition the overview warns about while it holds; before the web server starts.
  void add_warning(ConsoleWarning warning);
  // Before the web server starts: the broker whose clients and totals the console shows, and
  // the user name of the hub's own publisher (which the console may not disconnect).
  void attach_broker(MqttBroker& broker, std::string hub_user_name);
  // Once the web server runs: starts polling the media servers, whose results go to web.
  void start_fleet(boost::asio::any_io_executor web);
  // At the end of start, once the publisher's spool is open (the samples read its figures from
  // the web thread): starts sampling the history, the first sample at once.
  void start_history(boost::asio::any_io_executor web);
  // Once the web server runs, with an external cluster: starts exchanging the fleet's views with
  // the other hubs through it (api/hub_views.h), with the publisher's login there.
  void start_hub_views(boost::asio::any_io_executor web, const MqttConnectParams& login,
                       const PublisherTarget& cluster);
  // After configure: false when hub_id is not a valid id (a line said why).
  bool hub_id_valid() const { return hub_id_valid_; }
  // Stops the password worker, the media poller and the history's sampling; their pending replies
  // close their connections. Runs before the web server stops, while the web loop that the results
  // would go back to still exists.
  void stop();

  // Before open: the -u user name, which no MQTT login in the store may take.
  void reserve_mqtt_user_name(std::string name) { reserved_mqtt_user_ = std::move(name); }
  // Whether an MQTT login is in the store; from any thread once open has returned.
  bool mqtt_logins_set_up() const;
  // The audit log, for the endpoints that record changes (open once open() has run).
  AuditLog& audit_log() { return *audit_; }
  // The shared store's pool (open once open() has run), or nullptr when shared_store is unset.
  PgPool* shared_store() { return shared_store_.get(); }

  // Where /mqtt hands its WebSocket connections (the broker); before the web server starts.
  void set_websocket_sink(WebSocketSink* sink);

  bool handles(std::string_view path) const override;
  void handle(const HttpRequest& request, ApiReply reply) override;
  void upgrade(const HttpRequest& request, TakeConnection take, ApiReply reply) override;
  void sweep() override;

 private:
  // With shared_store set: checks it and starts the pool (it connects in the background).
  bool open_shared_store(const StoreSettings& settings);
  // The route guard and the route's handler (handle first fetches a fleet session it lacks).
  void admit_and_handle(const HttpRequest& request, ApiReply reply);
  // Brings the shared store's schema up to date at start-up; false (and why, printed) if not.
  bool migrate_shared_schema(const std::string& conninfo);
  std::unique_ptr<UserDb> users_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<ApiTokenDb> tokens_;
  std::unique_ptr<LoginSessionTable> sessions_;
  std::unique_ptr<BackgroundWorker> password_worker_;
  std::unique_ptr<PasswordQueue> password_queue_;
  std::unique_ptr<AuthEndpoints> auth_;
  std::unique_ptr<UserEndpoints> user_endpoints_;
  std::unique_ptr<TokenEndpoints> token_endpoints_;
  std::unique_ptr<AuditEndpoints> audit_endpoints_;
  MqttPublisher& publisher_;
  std::unique_ptr<PgPool> shared_store_;
  std::unique_ptr<SharedAdmission> shared_admission_;
  std::unique_ptr<StreamKeyDb> stream_keys_;
  bool admission_on_ = false;
  std::int64_t audit_capacity_ = AuditLog::kDefaultCapacity;  // read by configure
  bool fleet_configured_ = true;
  bool hub_id_valid_ = true;
  std::unique_ptr<StreamAdmission> admission_;  // only with stream_admission on
  std::unique_ptr<StreamRegistry> registry_;
  std::unique_ptr<MediaFleet> fleet_;
  std::unique_ptr<FleetEndpoints> fleet_endpoints_;
  std::unique_ptr<ReplyTimeHistogram> reply_times_;
  std::unique_ptr<mqtt::BrokerLimits> topic_limits_;  // the broker's, read by configure
  std::unique_ptr<StreamEvents> stream_events_;
  std::unique_ptr<ConsoleEndpoints> console_;
  std::unique_ptr<MetricsEndpoint> metrics_;
  std::unique_ptr<HubMonitor> monitor_;
  std::unique_ptr<HubViews> hub_views_;
  std::unique_ptr<ClientEndpoints> clients_;
  std::unique_ptr<StreamKeyStore> key_store_;  // data.db's keys, or the shared store's
  std::unique_ptr<StreamKeyEndpoints> stream_key_endpoints_;
  std::unique_ptr<SharedSessions> shared_sessions_;  // only with a shared store
  std::unique_ptr<StreamEventGuard> stream_event_guard_;
  std::unique_ptr<MqttWebSocketEndpoint> mqtt_websocket_;
  MqttBroker* broker_ = nullptr;  // attach_broker's
  std::string reserved_mqtt_user_;
  std::int64_t max_mqtt_logins_ = 0;  // mqtt_max_logins, read by configure
  std::unique_ptr<MqttLoginDb> mqtt_login_db_;
  std::unique_ptr<MqttLoginEndpoints> mqtt_login_endpoints_;
  std::unique_ptr<RouteGuard> route_guard_;      // once the store is open
  std::unique_ptr<RouteTargets> route_targets_;  // once the store is open
};

}  // namespace veltrane
