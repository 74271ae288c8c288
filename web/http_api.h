// HttpApi: the object whose methods answer the /api/ routes. Every handler runs on the web
// thread and writes exactly one API reply. Login, logout, version and the authorisation guard
// live in web/http_api.cpp; user management in users/user_endpoints.cpp; the stream events in
// mqtt/stream_events.cpp.
#pragma once

#include <memory>
#include <string_view>

#include "web/api_reply.h"
#include "web/http_request.h"

class UserDb;
class SessionTable;
class MqttPublisher;
class BackgroundWorker;
struct Session;

class HttpApi {
 public:
  HttpApi();
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Creates the user store and opens "data.db" in the current directory.
  bool open(std::string_view user_name, std::string_view password);
  // Stops the password worker; runs before the web server's loop goes away.
  void stop();

  void login(ApiReply reply, const HttpRequest& request);
  void logout(ApiReply reply, const HttpRequest& request);
  void version(ApiReply reply);
  void reply_unauthorized(ApiReply& reply);
  // The authorisation guard: the request's session, or nullptr after the unauthorized reply.
  Session* authorise(ApiReply& reply, const HttpRequest& request);

  void user_save(ApiReply reply, const HttpRequest& request);
  void user_search(ApiReply reply, const HttpRequest& request);
  void user_delete(ApiReply reply, const HttpRequest& request);

  void rtmp_play(ApiReply reply, const HttpRequest& request, MqttPublisher& publisher);
  void rtmp_done(ApiReply reply, const HttpRequest& request, MqttPublisher& publisher);
  void rtmp_stop(ApiReply reply, const HttpRequest& request, MqttPublisher& publisher);
  void rtmp_notice(ApiReply reply, const HttpRequest& request, MqttPublisher& publisher);

  std::unique_ptr<UserDb> user_db;
  std::unique_ptr<SessionTable> sessions;
  // Password hashing and checking run here, off the web thread.
  std::unique_ptr<BackgroundWorker> password_worker;
};
