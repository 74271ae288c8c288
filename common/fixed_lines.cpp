// The fixed lines' texts and levels.
#include "common/fixed_lines.h"

#include <string>

#include "common/log.h"

namespace veltrane {

// The URL always names localhost, with the HTTP port as given.
void log_banner(int http_port) {
  log_line(LogLevel::notice, LogArea::app, "Veltrane Cluster");
  log_line(LogLevel::notice, LogArea::app, "Website:http://localhost:%d/", http_port);
}

void log_web_listener_failed() {
  log_line(LogLevel::error, LogArea::web, "Failed to create listener");
}

void log_web_server_started(int port) {
  // The port is printed as given: 8080 gives "Starting web server on port 8080".
  log_line(LogLevel::notice, LogArea::web, "Starting web server on port %d", port);
}

void log_database_open_failed(std::string_view path) {
  // The three pieces are joined with nothing between them, so the path data.db gives " open
  // database data.dbfailed.". The std::string copy supplies the NUL terminator that %s needs and a
  // string_view lacks.
  log_line(LogLevel::error, LogArea::users, "%s%s%s", " open database ", std::string(path).c_str(),
           "failed.");
}

void log_broker_bind_failed(const char* address) {
  log_line(LogLevel::error, LogArea::broker, "MQTT mg_bind(%s) failed", address);
}

void log_broker_started(const char* address) {
  log_line(LogLevel::notice, LogArea::broker, "MQTT broker started on %s", address);
}

void log_client_create_failed(int code) {
  log_line(LogLevel::error, LogArea::publisher, "Failed to create client, return code %d", code);
}

void log_connect_failed(int code) {
  log_line(LogLevel::warning, LogArea::publisher, "Failed to connect, return code %d", code);
}

void log_publish_failed(int code) {
  log_line(LogLevel::warning, LogArea::publisher, "Failed to publish message, return code %d",
           code);
}

void log_publisher_connected(const char* server) {
  log_line(LogLevel::notice, LogArea::publisher, "Successful connection to %s", server);
}

void log_publisher_connection_failed() {
  log_line(LogLevel::warning, LogArea::publisher, "Connection failed, Reconnecting");
}

void log_publisher_connection_lost(const char* cause) {
  log_line(LogLevel::warning, LogArea::publisher, "Connection lost cause: %s, Reconnecting", cause);
}

void log_publisher_message_arrived(std::string_view topic, std::string_view payload) {
  // Tested first, so that when debug is off for the publisher the two log_safe copies of topic and
  // payload are never built.
  if (!log_enabled(LogLevel::debug, LogArea::publisher)) return;
  log_line(LogLevel::debug, LogArea::publisher, "Message arrived topic: %s message: %s",
           log_safe(topic).c_str(), log_safe(payload).c_str());
}

void log_publisher_delivery_confirmed(int token) {
  // Unlike the message line above, this one makes no level test first: its only argument is an
  // int, so nothing costly is built.
  log_line(LogLevel::debug, LogArea::publisher, "Message with token value %d delivery confirmed",
           token);
}

void log_publisher_disconnected() {
  log_line(LogLevel::notice, LogArea::publisher, "Successful disconnection");
}

}  // namespace veltrane
