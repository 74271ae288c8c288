// PublisherLink: the MQTT client connection under MqttPublisher, the one place that speaks to
// the broker. Two clients implement it: the MQTT library's asynchronous client (PahoLink) and
// the project's own client on Asio and the mqtt/ codec (AsioLink). The build picks the default
// (the library where it is built, the own client otherwise, as in the Windows build); both
// answer the same calls and report the same events, so the publisher is the same over either.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "publisher/mqtt_connect_params.h"
#include "publisher/publisher_target.h"

namespace veltrane {

enum class MqttClientKind { kLibrary, kOwn };

// Created, called and destroyed on the publishing thread (create and the first connect on the
// owner's thread before that thread runs).
class PublisherLink {
 public:
  // What the link reports. Called on the library's threads or the publishing thread; the
  // publisher only posts each to its publishing thread.
  class Listener {
   public:
    virtual void link_connected() = 0;
    virtual void link_connect_failed() = 0;
    virtual void link_lost(std::optional<std::string> cause) = 0;
    // The broker acknowledged the message sent under token.
    virtual void link_acknowledged(int token) = 0;
    virtual void link_delivered(int token) = 0;
    // The message sent under token is given up (token 0: unknown which).
    virtual void link_failed(int token) = 0;
    // The disconnect asked for ended, cleanly or not.
    virtual void link_disconnected(bool clean) = 0;

   protected:
    ~Listener() = default;
  };

  static constexpr int kSuccess = 0;
  // send without a connection.
  static constexpr int kDisconnected = -3;

  virtual ~PublisherLink() = default;
  // Makes the client for these parameters and target (copied); 0, or a code after a printed
  // failure line.
  virtual int create(const MqttConnectParams& params, const PublisherTarget& target,
                     Listener& listener) = 0;
  // Starts connecting; the outcome comes as link_connected or link_connect_failed.
  virtual int connect() = 0;
  // Sends at QoS 1 (topic and payload copied); token names it in the outcome.
  virtual int send(const std::string& topic, std::string_view payload, int& token) = 0;
  // Starts a clean disconnect, taking at most timeout_milliseconds; 0 when it was started.
  virtual int disconnect(int timeout_milliseconds) = 0;
};

// Whether this build has the client; the own client is always there.
bool mqtt_client_available(MqttClientKind kind);
// The build's default client.
MqttClientKind default_mqtt_client();
// A link of that kind whose I/O runs on loop (the publishing thread's); nullptr when the build
// lacks it.
std::unique_ptr<PublisherLink> make_publisher_link(MqttClientKind kind,
                                                   boost::asio::io_context& loop);

}  // namespace veltrane
