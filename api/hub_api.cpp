// HubApi: opening the store, the endpoint groups, and the dispatch of each API route.
#include "api/hub_api.h"

#include <cstdlib>

#include "api/api_routes.h"
#include "api/auth_endpoints.h"
#include "api/login_session_table.h"
#include "api/stream_events.h"
#include "api/user_endpoints.h"
#include "common/background_worker.h"
#include "common/log.h"
#include "users/first_admin_digest.h"
#include "users/user_db.h"

namespace veltrane {

HubApi::HubApi(MqttPublisher& publisher)
    : users_(std::make_unique<UserDb>()),
      sessions_(std::make_unique<LoginSessionTable>()),
      password_worker_(std::make_unique<BackgroundWorker>()),
      auth_(std::make_unique<AuthEndpoints>(*users_, *sessions_, *password_worker_)),
      user_endpoints_(
          std::make_unique<UserEndpoints>(*users_, *sessions_, *password_worker_, *auth_)),
      stream_events_(std::make_unique<StreamEvents>(publisher)) {}

HubApi::~HubApi() {
  stop();
}

void HubApi::stop() {
  password_worker_->stop();
}

bool HubApi::open() {
  const FirstAdminDigest digest = first_admin_digest(std::getenv("VELTRANE_FIRST_ADMIN_DIGEST"));
  if (!digest.valid) {
    log_line(
        "%s must be 32 lowercase hexadecimal digits (the MD5 digest of the first "
        "administrator's password); start-up stopped.",
        digest.source);
    return false;
  }
  if (users_->open("data.db", digest.value)) return true;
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
  }
}

void HubApi::sweep() {
  sessions_->expire();
}

}  // namespace veltrane
