// HubApi: the application's answer to HTTP requests. It owns the user store, the login sessions
// and the password worker, and the endpoint groups that use them, and implements the web
// server's RequestHandler: the API paths go to their endpoint, the sweep ends idle sessions.
//
// Owned by ClusterApp. open() and stop() run on the main thread; everything else on the web
// thread, except the password checks, which run on the worker.
#pragma once

#include <memory>
#include <string_view>

#include "web/request_handler.h"

namespace veltrane {

class AuthEndpoints;
class BackgroundWorker;
class LoginSessionTable;
class MqttPublisher;
class Settings;
class StreamEventGuard;
class PasswordQueue;
class StreamEvents;
class UserDb;
class UserEndpoints;

class HubApi final : public RequestHandler {
 public:
  explicit HubApi(MqttPublisher& publisher);
  ~HubApi() override;
  HubApi(const HubApi&) = delete;
  HubApi& operator=(const HubApi&) = delete;

  // Opens "data.db" in the current folder with the first administrator's digest and reads the
  // stream-event guards from settings; false after printing why (a bad digest setting, a store
  // that cannot be opened, a malformed stream_events_allow).
  bool open(const Settings& settings);
  // Stops the password worker; its pending replies close their connections. Runs before the web
  // server stops, while the web loop that the results would go back to still exists.
  void stop();

  bool handles(std::string_view path) const override;
  void handle(const HttpRequest& request, ApiReply reply) override;
  void sweep() override;

 private:
  std::unique_ptr<UserDb> users_;
  std::unique_ptr<LoginSessionTable> sessions_;
  std::unique_ptr<BackgroundWorker> password_worker_;
  std::unique_ptr<PasswordQueue> password_queue_;
  std::unique_ptr<AuthEndpoints> auth_;
  std::unique_ptr<UserEndpoints> user_endpoints_;
  std::unique_ptr<StreamEvents> stream_events_;
  std::unique_ptr<StreamEventGuard> stream_event_guard_;
};

}  // namespace veltrane
