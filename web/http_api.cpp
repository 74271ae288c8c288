// HttpApi: construction, opening the store, login, logout, version and the unauthorized reply.
#include "web/http_api.h"

#include "users/user_db.h"
#include "web/session_table.h"

HttpApi::HttpApi() : sessions(std::make_unique<SessionTable>()) {}

HttpApi::~HttpApi() = default;

bool HttpApi::open(std::string_view, std::string_view) {
  user_db = std::make_unique<UserDb>();
  return true;
}

void HttpApi::login(ApiReply reply, const HttpRequest&) { reply.send_message(400, "user login failed."); }

void HttpApi::logout(ApiReply reply, const HttpRequest&) { reply.send_message(200, "ok"); }

void HttpApi::version(ApiReply reply) {
  reply.send(api_reply(kHeaderBlock200, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }"));
}

void HttpApi::reply_unauthorized(ApiReply& reply) { reply.send_message(401, "unauthorized"); }
