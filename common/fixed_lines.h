// The lines whose text is fixed. Operators' log filters, the service scripts and the cluster's
// monitoring have matched these lines as they have always been printed, so each keeps its bytes
// (odd ones included) and its level here, in one place; every other line is free to say more.
// Called from whichever thread prints the line (see each part's header).
#pragma once

#include <string_view>

namespace veltrane {

// notice, app: the console's banner, two lines.
void log_banner(int http_port);
// error, web: the HTTP listener cannot be opened.
void log_web_listener_failed();
// notice, web: the web server listens.
void log_web_server_started(int port);
// error, users: data.db cannot be opened. Deliberately this odd text: a blank before "open",
// none before "failed.".
void log_database_open_failed(std::string_view path);
// error, broker: the MQTT port cannot be listened on (named after the call that once did it;
// the line after it says why in words).
void log_broker_bind_failed(const char* address);
// notice, broker: the broker listens.
void log_broker_started(const char* address);
// error, publisher: the client cannot be made (a server address it cannot use).
void log_client_create_failed(int code);
// warning, publisher: a connection attempt could not start.
void log_connect_failed(int code);
// warning, publisher: a message could not be handed to the connection.
void log_publish_failed(int code);
// notice, publisher: connected to the broker.
void log_publisher_connected(const char* server);
// warning, publisher: the broker could not be reached; another try follows.
void log_publisher_connection_failed();
// warning, publisher: the connection was lost; another try follows.
void log_publisher_connection_lost(const char* cause);
// debug, publisher: a message the broker sent the publisher (it subscribes to nothing).
void log_publisher_message_arrived(std::string_view topic, std::string_view payload);
// debug, publisher: the broker acknowledged a message (one line per stream event).
void log_publisher_delivery_confirmed(int token);
// notice, publisher: disconnected at stop.
void log_publisher_disconnected();

}  // namespace veltrane
