// HubApi: opening the store, the endpoint groups, and the dispatch of each API route.
#include "api/hub_api.h"

#include <chrono>
#include <cstdlib>

#include "api/audit_endpoints.h"
#include "api/auth_endpoints.h"
#include "api/client_endpoints.h"
#include "api/console_endpoints.h"
#include "api/fleet_endpoints.h"
#include "api/hub_monitor.h"
#include "api/hub_views.h"
#include "api/media_fleet.h"
#include "api/metrics_endpoint.h"
#include "api/mqtt_login_endpoints.h"
#include "api/mqtt_websocket_endpoint.h"
#include "api/reply_time_histogram.h"
#include "access/login_session_table.h"
#include "api/shared_admission.h"
#include "api/stream_admission.h"
#include "store/pg_pool.h"
#include "access/password_queue.h"
#include "access/request_origin.h"
#include "api/route_guard.h"
#include "api/route_table.h"
#include "access/stream_event_guard.h"
#include "api/stream_events.h"
#include "api/stream_key_endpoints.h"
#include "api/stream_key_store.h"
#include "api/shared_sessions.h"
#include "api/token_endpoints.h"
#include "api/user_endpoints.h"
#include "broker/broker_limits.h"
#include "broker/mqtt_broker.h"
#include "common/background_worker.h"
#include "common/fixed_lines.h"
#include "common/log.h"
#include "common/hub_settings.h"
#include "streams/stream_registry.h"
#include "users/api_token_db.h"
#include "users/audit_log.h"
#include "users/first_admin_digest.h"
#include "users/mqtt_login_db.h"
#include "users/stream_key_db.h"
#include "users/password_hash.h"
#include "users/user_db.h"
#include "users/shared_store.h"
#include "web/cookie.h"

namespace veltrane {

// Several members are built from earlier ones: the audit log and tokens use the user database's
// connection, the password queue uses the worker, and the fleet uses the registry. C++ initializes
// members in declaration order, so the class must declare them in this order. stream_events_
// starts without admission or fleet, and open replaces it.
HubApi::HubApi(MqttPublisher& publisher)
    : users_(std::make_unique<UserDb>()),
      audit_(std::make_unique<AuditLog>(users_->connection())),
      tokens_(std::make_unique<ApiTokenDb>(users_->connection())),
      sessions_(std::make_unique<LoginSessionTable>()),
      password_worker_(std::make_unique<BackgroundWorker>()),
      password_queue_(std::make_unique<PasswordQueue>(*password_worker_)),
      auth_(std::make_unique<AuthEndpoints>(*users_, *sessions_, *password_queue_, *tokens_,
                                            *audit_)),
      user_endpoints_(std::make_unique<UserEndpoints>(*users_, *sessions_, *password_queue_,
                                                      *tokens_, *audit_)),
      token_endpoints_(std::make_unique<TokenEndpoints>(*tokens_, *audit_)),
      audit_endpoints_(std::make_unique<AuditEndpoints>(*audit_)),
      publisher_(publisher),
      registry_(std::make_unique<StreamRegistry>(StreamRegistry::Limits{})),
      fleet_(std::make_unique<MediaFleet>(*registry_)),
      fleet_endpoints_(std::make_unique<FleetEndpoints>(*registry_, *fleet_, *audit_)),
      reply_times_(std::make_unique<ReplyTimeHistogram>()),
      stream_events_(std::make_unique<StreamEvents>(publisher, *registry_, *reply_times_, nullptr)),
      console_(std::make_unique<ConsoleEndpoints>(publisher, *registry_)),
      metrics_(std::make_unique<MetricsEndpoint>(publisher, *registry_, *reply_times_)),
      monitor_(std::make_unique<HubMonitor>(publisher, *registry_)),
      hub_views_(std::make_unique<HubViews>(*registry_)),
      clients_(std::make_unique<ClientEndpoints>(*audit_)),
      mqtt_websocket_(std::make_unique<MqttWebSocketEndpoint>()) {
  // When the login table ends a session, its id is passed to the MQTT WebSocket endpoint.
  sessions_->set_on_end([this](std::uint64_t id) { mqtt_websocket_->login_session_ended(id); });
  metrics_->attach_monitor(*monitor_);
  fleet_endpoints_->attach_hub_views(hub_views_.get());
  console_->attach_hub_views(hub_views_.get());
  metrics_->attach_hub_views(*hub_views_);
}

// Stops the workers before the members they use are destroyed.
HubApi::~HubApi() {
  stop();
}

void HubApi::stop() {
  password_worker_->stop();
  // Its continuations go to the web loop, like the password worker's.
  if (shared_admission_) shared_admission_->stop();
  if (shared_store_) shared_store_->stop();
  if (shared_sessions_) shared_sessions_->stop();
  fleet_->stop();
  monitor_->stop();
  hub_views_->stop();
}

void HubApi::start_hub_views(boost::asio::any_io_executor web, const MqttConnectParams& login,
                             const PublisherTarget& cluster) {
  hub_views_->start(std::move(web), login, cluster);
}

// The shared admission and shared sessions exist only after a successful open with a shared store.
// Called before open, this starts just the fleet.
void HubApi::start_fleet(boost::asio::any_io_executor web) {
  if (shared_admission_) shared_admission_->start(web);
  if (shared_sessions_) shared_sessions_->start(web);
  fleet_->start(std::move(web));
}

void HubApi::start_history(boost::asio::any_io_executor web) {
  monitor_->start(std::move(web));
}

// Must run before open. open reads fleet_configured_, admission_on_, topic_limits_,
// audit_capacity_ and max_mqtt_logins_, all set here.
void HubApi::configure(const HubSettings& settings, const ConsoleFacts& facts) {
  StreamRegistry::Limits limits;
  limits.capacity = static_cast<std::size_t>(settings.streams.registry_capacity);
  limits.retention_seconds = static_cast<double>(settings.streams.retention_seconds);
  limits.event_log_capacity = static_cast<std::size_t>(settings.streams.event_log_capacity);
  registry_->set_limits(limits);
  fleet_configured_ = fleet_->configure(settings.media);
  console_->set_facts(facts);
  metrics_->configure(settings.streams);
  monitor_->configure(settings);
  hub_id_valid_ = hub_views_->configure(settings, facts.http_port, facts.mqtt_port);
  admission_on_ = settings.streams.admission;
  user_endpoints_->set_host_names(parse_host_names(settings.web.host_names));
  topic_limits_ =
      std::make_unique<mqtt::BrokerLimits>(mqtt::BrokerLimits::from_settings(settings.broker));
  audit_capacity_ = settings.accounts.audit_log_capacity;
  max_mqtt_logins_ = settings.accounts.mqtt_max_logins;
}

void HubApi::add_warning(ConsoleWarning warning) {
  console_->add_warning(std::move(warning));
}

void HubApi::attach_broker(MqttBroker& broker, std::string hub_user_name) {
  broker_ = &broker;
  clients_->attach(broker, std::move(hub_user_name));
  console_->attach(broker);
  metrics_->attach(broker);
  monitor_->attach(broker);
}

// Returns true without a shared store when conninfo is missing or empty, so a single hub runs on
// data.db alone. Returns false only for a conninfo that shared_store_problem rejects. The log
// shows shared_store_label's text, not the raw conninfo.
bool HubApi::open_shared_store(const StoreSettings& settings) {
  if (!settings.conninfo || settings.conninfo->empty()) return true;
  const std::string& conninfo = *settings.conninfo;
  // Never echoes the value: it may hold a secret.
  if (const char* problem = shared_store_problem(conninfo)) {
    log_line(LogLevel::error, LogArea::store, "Setting shared_store %s; start-up stopped.",
             problem);
    return false;
  }
  PgPoolSettings pool;
  pool.conninfo = conninfo;
  pool.connections = static_cast<int>(settings.connections);
  shared_store_ = std::make_unique<PgPool>(std::move(pool));
  shared_store_->start();
  log_line(LogLevel::notice, LogArea::store, "Shared store: PostgreSQL at %s, %d connections",
           log_safe(shared_store_label(conninfo)).c_str(), static_cast<int>(settings.connections));
  metrics_->attach_store(shared_store_.get());
  console_->attach_store(shared_store_.get());
  return true;
}

// Steps in order: the fleet's configuration, the first administrator's digest, the shared store,
// data.db, the shared schema, the stream-event guard, the audit and token tables, the keys,
// live.db, admission, and the MQTT logins. Any failure returns false before route_guard_ is set,
// so handle keeps dropping every request.
bool HubApi::open(const HubSettings& settings) {
  if (!fleet_configured_) return false;  // configure printed why
  const FirstAdminDigest digest = first_admin_digest(std::getenv("VELTRANE_FIRST_ADMIN_DIGEST"));
  if (!digest.valid) {
    log_line(LogLevel::error, LogArea::api,
             "%s must be 32 lowercase hexadecimal digits (the MD5 digest of the first "
             "administrator's password); start-up stopped.",
             digest.source);
    return false;
  }
  if (!open_shared_store(settings.store)) return false;
  // data.db in the working folder, or in the folder data_dir names.
  const std::string path = data_file_path(settings, "data.db");
  // A store made by a later schema gets its own line. Every open failure also reaches
  // log_database_open_failed.
  if (!users_->open(path.c_str(), digest.value)) {
    const MigrationOutcome& migration = users_->migration();
    if (migration.result == MigrationResult::newer_store) {
      log_line(LogLevel::error, LogArea::users,
               "%s has schema version %d, newer than this program's %d (a later release made "
               "it); start-up stopped.",
               log_safe(path).c_str(), migration.from, latest_schema_version());
    }
    log_database_open_failed(path);
    return false;
  }
  // The shared schema is migrated only after data.db opened, with the same conninfo the pool uses.
  if (shared_store_ && !migrate_shared_schema(*settings.store.conninfo)) return false;
  const auto stored = users_->stored_password("admin");
  // Only warns. Start-up goes on with the default password in place.
  if (stored && check_password(*stored, build_default_admin_digest()).matches) {
    log_line(LogLevel::warning, LogArea::api,
             "Warning: the administrator \"admin\" still has the default password; sign in and "
             "choose a new one (until then that login can do nothing else).");
  }
  auto guard = StreamEventGuard::from_settings(settings.streams);
  // An empty optional from the settings stops start-up.
  if (!guard) return false;
  if (guard->open() && admission_on_) {
    // Anyone could post the callbacks that open and free a stream name: no admission at all.
    log_line(LogLevel::error, LogArea::api,
             "stream_admission = on needs stream_events_token or stream_events_allow (the media "
             "servers' callbacks must be told from forged ones); start-up stopped.");
    return false;
  }
  // Without admission, an open guard is allowed but warned about.
  if (guard->open()) {
    log_line(LogLevel::warning, LogArea::api,
             "Stream events are accepted from any caller (set stream_events_allow or "
             "stream_events_token to restrict them)");
  }
  stream_event_guard_ = std::make_unique<StreamEventGuard>(std::move(*guard));
  if (!audit_->open(audit_capacity_) || !tokens_->open()) {
    log_line(LogLevel::error, LogArea::api,
             "The audit log's or the API tokens' table in data.db cannot be made; start-up "
             "stopped.");
    return false;
  }
  stream_keys_ = std::make_unique<StreamKeyDb>(users_->connection());
  stream_keys_->open();
  // live.db sits in the same folder as data.db.
  if (!fleet_->open(data_file_path(settings, "live.db").c_str())) {
    log_line(LogLevel::error, LogArea::api,
             "The live streams' table in live.db cannot be made; start-up stopped.");
    return false;
  }
  // With admission off, admission_ stays null, and every later attach and constructor receives
  // nullptr.
  if (admission_on_) {
    admission_ = std::make_unique<StreamAdmission>(*stream_keys_, *registry_);
    log_line(LogLevel::notice, LogArea::api,
             "Stream admission is on: publishing needs a stream key");
  }
  // Replaces the constructor's StreamEvents now that admission and the fleet exist. route_targets_
  // is built later, so routes reach this instance.
  stream_events_ = std::make_unique<StreamEvents>(publisher_, *registry_, *reply_times_,
                                                  admission_.get(), fleet_.get());
  if (admission_ && shared_store_) {
    SharedAdmissionSettings shared;
    shared.hub_id = SharedAdmission::make_hub_id();
    shared.budget = std::chrono::milliseconds(settings.streams.admission_budget_ms);
    // Only the exact text "allow" lets decisions pass during an outage. Any other value refuses.
    shared.allow_on_outage = settings.streams.admission_outage == "allow";
    shared.hub_expiry_seconds = settings.store.hub_expiry_seconds;
    log_line(LogLevel::notice, LogArea::store,
             "Stream admission counts publishers in the shared store as hub %s (a decision waits "
             "at most %lld ms for it, then %s)",
             log_safe(shared.hub_id).c_str(), static_cast<long long>(shared.budget.count()),
             shared.allow_on_outage ? "allows" : "refuses");
    shared_admission_ =
        std::make_unique<SharedAdmission>(*shared_store_, *admission_, *registry_, shared);
    stream_events_->share_admission(shared_admission_.get());
    metrics_->attach_shared_admission(shared_admission_.get());
  }
  if (topic_limits_) stream_events_->limit_topics(*topic_limits_);

  metrics_->attach_fleet(*fleet_, admission_.get());
  monitor_->attach_admission(admission_.get());
  // The key store wraps data.db's keys, plus the shared store when one was opened; otherwise that
  // pointer is null.
  key_store_ = std::make_unique<StreamKeyStore>(*stream_keys_, shared_store_.get());
  fleet_endpoints_->attach(key_store_.get(), admission_.get());
  stream_key_endpoints_ =
      std::make_unique<StreamKeyEndpoints>(*key_store_, admission_.get(), *audit_);
  // handle fetches sessions begun on other hubs only when shared_sessions_ exists.
  if (shared_store_) {
    shared_sessions_ = std::make_unique<SharedSessions>(*shared_store_, *sessions_,
                                                        LoginSessionTable::kTtlSeconds);
    auth_->share_sessions(shared_sessions_.get());
    user_endpoints_->share_sessions(shared_sessions_.get());
  }
  mqtt_login_db_ = std::make_unique<MqttLoginDb>(users_->connection());
  if (!mqtt_login_db_->open()) {
    log_line(LogLevel::error, LogArea::api,
             "The MQTT logins' table in data.db cannot be made; start-up stopped.");
    return false;
  }
  mqtt_login_endpoints_ = std::make_unique<MqttLoginEndpoints>(*mqtt_login_db_, *audit_);
  std::function<void(mqtt::LoginTablePtr)> to_broker;
  // If no broker was attached before open, to_broker stays empty, so attach_broker must come first
  // for the broker to get the logins.
  if (broker_) to_broker = [broker = broker_](mqtt::LoginTablePtr t) { broker->set_logins(t); };
  mqtt_login_endpoints_->configure(
      max_mqtt_logins_ > 0 ? max_mqtt_logins_ : MqttLoginEndpoints::kDefaultMaxLogins,
      reserved_mqtt_user_, std::move(to_broker));
  // Made near the end because handle and upgrade serve nothing while route_guard_ is null. The
  // lambda lets the guard ask the metrics endpoint whether a scrape request is authorised.
  route_guard_ =
      std::make_unique<RouteGuard>(*sessions_, auth_.get(), stream_event_guard_.get(),
                                   [metrics = metrics_.get()](const HttpRequest& request) {
                                     return metrics->authorised(request);
                                   });
  // Binds every endpoint group by reference for the route handlers. Every group must already
  // exist, including the replaced stream_events_.
  route_targets_ = std::make_unique<RouteTargets>(
      RouteTargets{*auth_, *token_endpoints_, *audit_endpoints_, *user_endpoints_, *stream_events_,
                   *console_, *metrics_, *clients_, *fleet_endpoints_, *stream_key_endpoints_,
                   *mqtt_websocket_, *mqtt_login_endpoints_, *monitor_, *hub_views_});
  return true;
}

bool HubApi::migrate_shared_schema(const std::string& conninfo) {
  std::string error;
  // The current time in whole seconds since 1970, handed to the migration.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const MigrationOutcome outcome = migrate_shared_store_at(conninfo, now, error);
  if (outcome.result == MigrationResult::done) {
    // A successful migration logs only when the version changed.
    if (outcome.from != outcome.to) {
      log_line(LogLevel::notice, LogArea::store, "Shared store: schema version %d -> %d",
               outcome.from, outcome.to);
    }
    return true;
  }
  if (outcome.result == MigrationResult::newer_store) {
    log_line(LogLevel::error, LogArea::store,
             "The shared store has schema version %d, newer than this program's %d (a later "
             "release made it); start-up stopped.",
             outcome.from, latest_schema_version());
  } else {
    log_line(LogLevel::error, LogArea::store,
             "The shared store's schema cannot be brought up to date (%s); start-up stopped.",
             log_safe(error).c_str());
  }
  return false;
}

// False before open has made the logins endpoint, and false when no login exists.
bool HubApi::mqtt_logins_set_up() const {
  return mqtt_login_endpoints_ && mqtt_login_endpoints_->count() > 0;
}

void HubApi::set_websocket_sink(WebSocketSink* sink) {
  mqtt_websocket_->set_sink(sink);
}

bool HubApi::handles(std::string_view path) const {
  const Route* route = find_route(path);
  // /metrics exists only with a token to guard it.
  return route != nullptr && (route->policy.door != Door::scrape_token || metrics_->enabled());
}

void HubApi::handle(const HttpRequest& request, ApiReply reply) {
  const Route* route = find_route(request.uri);
  // Before the store is open nothing is served; dropping the reply closes the connection.
  if (route == nullptr || !route_guard_) return;
  // The cross-hub lookup applies only with shared sessions, on routes that need or read a login,
  // and only when no bearer token is sent.
  if (shared_sessions_ && (route->policy.caller != Caller::anyone || route->policy.reads_login) &&
      AuthEndpoints::bearer_token(request).empty()) {
    // A session another hub of the fleet began: fetched from the store, then the request goes on.
    const std::string* cookie = request.header("cookie");
    // No cookie, or a cookie without a session id, gives 0, which skips the lookup.
    const std::uint64_t id = cookie ? session_id_from_cookie(*cookie) : 0;
    if (id != 0 && sessions_->find_id(id) == nullptr) {
      // Guessing session ids costs a look in the store each: throttled like token guesses.
      if (!auth_->may_look_up_session(reply, request)) return;
      // The request is copied and the reply moved into shared ownership so that both outlive this
      // call until the store answers. The continuation runs on the reply's web executor.
      auto held = std::make_shared<std::pair<HttpRequest, ApiReply>>(request, std::move(reply));
      const auto web = held->second.web_executor();
      return shared_sessions_->fetch(web, id, [this, held](SharedSessions::Found found) {
        if (found == SharedSessions::Found::unreachable) {
          return held->second.send_message(503, SharedSessions::kUnreachable);
        }
        // A cookie of a session that ended is no guess; one the store never knew is.
        if (found == SharedSessions::Found::unknown) auth_->unknown_session(held->first);
        admit_and_handle(held->first, std::move(held->second));
      });
    }
  }
  // Sessions already in the local table, cookie-less requests and bearer-token requests go
  // straight to the guard.
  admit_and_handle(request, std::move(reply));
}

void HubApi::admit_and_handle(const HttpRequest& request, ApiReply reply) {
  // Looks the route up again, because the continuation in handle passes only the request.
  const Route* route = find_route(request.uri);
  if (route == nullptr || !route_guard_) return;
  CallerLogin caller;
  // admit takes the reply by reference and fills caller. When it returns false, the request ends
  // here.
  if (!route_guard_->admit(route->policy, request, reply, caller)) return;
  route->handle(*route, *route_targets_, std::move(reply), request, caller);
}

void HubApi::upgrade(const HttpRequest& request, TakeConnection take, ApiReply reply) {
  const Route* route = find_route(request.uri);
  // A route without an upgrade handler is served as an ordinary request.
  if (route == nullptr || route->upgrade == nullptr) return handle(request, std::move(reply));
  // Like handle, nothing is served before open completes. Unlike handle, no session is fetched
  // from the shared store.
  if (!route_guard_) return;
  CallerLogin caller;
  if (!route_guard_->admit(route->policy, request, reply, caller)) return;
  route->upgrade(*route_targets_, request, std::move(take), std::move(reply), caller);
}

// Ends expired login sessions, then expires registry entries against the wall clock in seconds
// since 1970, as a double.
void HubApi::sweep() {
  sessions_->expire();
  registry_->expire(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace veltrane
