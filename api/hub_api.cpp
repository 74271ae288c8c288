// HubApi: opening the store, the endpoint groups, and the dispatch of each API route.
#include "api/hub_api.h"

#include <cstdlib>

#include "api/api_routes.h"
#include "api/auth_endpoints.h"
#include "api/login_session_table.h"
#include "api/stream_admission.h"
#include "api/stream_events.h"
#include "api/stream_key_endpoints.h"
#include "api/user_endpoints.h"
#include "common/background_worker.h"
#include "common/log.h"
#include "common/settings.h"
#include "users/first_admin_digest.h"
#include "users/stream_key_db.h"
#include "users/user_db.h"

namespace veltrane {

HubApi::HubApi(MqttPublisher& publisher)
    : users_(std::make_unique<UserDb>()),
      sessions_(std::make_unique<LoginSessionTable>()),
      password_worker_(std::make_unique<BackgroundWorker>()),
      auth_(std::make_unique<AuthEndpoints>(*users_, *sessions_, *password_worker_)),
      user_endpoints_(
          std::make_unique<UserEndpoints>(*users_, *sessions_, *password_worker_, *auth_)),
      publisher_(publisher),
      stream_events_(std::make_unique<StreamEvents>(publisher, nullptr)) {}

HubApi::~HubApi() {
  stop();
}

void HubApi::stop() {
  password_worker_->stop();
}

bool HubApi::open(const Settings& settings) {
  const FirstAdminDigest digest = first_admin_digest(std::getenv("VELTRANE_FIRST_ADMIN_DIGEST"));
  if (!digest.valid) {
    log_line(
        "%s must be 32 lowercase hexadecimal digits (the MD5 digest of the first "
        "administrator's password); start-up stopped.",
        digest.source);
    return false;
  }
  if (users_->open("data.db", digest.value)) {
    stream_keys_ = std::make_unique<StreamKeyDb>(users_->connection());
    stream_keys_->open();
    if (settings.flag("stream_admission", false)) {
      admission_ = std::make_unique<StreamAdmission>(*stream_keys_);
      log_line("Stream admission is on: publishing needs a stream key");
    }
    stream_events_ = std::make_unique<StreamEvents>(publisher_, admission_.get());
    stream_key_endpoints_ =
        std::make_unique<StreamKeyEndpoints>(*stream_keys_, *users_, *auth_, admission_.get());
    return true;
  }
  // Deliberately this odd text, byte for byte: blank before "open", none before "failed." —
  // operators' log filters match the line as it has always been printed.
  log_line("%s%s%s", " open database ", "data.db", "failed.");
  return false;
}

bool HubApi::handles(std::string_view path) const {
  return match_api_route(path).has_value();
}

void HubApi::handle(const HttpRequest& request, ApiReply reply) {
  const auto route = match_api_route(request.uri);
  if (!route) return;  // dropping the reply closes the connection
  switch (*route) {
    case ApiRoute::login:
      return auth_->login(std::move(reply), request);
    case ApiRoute::logout:
      return auth_->logout(std::move(reply), request);
    case ApiRoute::user_save:
      return user_endpoints_->save(std::move(reply), request);
    case ApiRoute::user_search:
      return user_endpoints_->search(std::move(reply), request);
    case ApiRoute::user_delete:
      return user_endpoints_->remove(std::move(reply), request);
    case ApiRoute::version:
      return auth_->version(std::move(reply));
    case ApiRoute::rtmp_play:
      return stream_events_->play(std::move(reply), request);
    case ApiRoute::rtmp_done:
      return stream_events_->done(std::move(reply), request);
    case ApiRoute::rtmp_stop:
      return stream_events_->stop(std::move(reply), request);
    case ApiRoute::rtmp_notice:
      return stream_events_->notice(std::move(reply), request);
    case ApiRoute::stream_key_create:
    case ApiRoute::stream_key_list:
    case ApiRoute::stream_key_update:
    case ApiRoute::stream_key_delete:
    case ApiRoute::stream_decisions:
      return stream_keys(*route, request, std::move(reply));
  }
}

void HubApi::stream_keys(ApiRoute route, const HttpRequest& request, ApiReply reply) {
  // Before the store is open there is nothing to manage.
  if (!stream_key_endpoints_) return reply.send_message(400, "the store is not open");
  StreamKeyEndpoints& keys = *stream_key_endpoints_;
  switch (route) {
    case ApiRoute::stream_key_create:
      return keys.create(std::move(reply), request);
    case ApiRoute::stream_key_list:
      return keys.list(std::move(reply), request);
    case ApiRoute::stream_key_update:
      return keys.update(std::move(reply), request);
    case ApiRoute::stream_key_delete:
      return keys.remove(std::move(reply), request);
    default:
      return keys.decisions(std::move(reply), request);
  }
}

void HubApi::sweep() {
  sessions_->expire();
}

}  // namespace veltrane
