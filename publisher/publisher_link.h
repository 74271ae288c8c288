// PublisherLink: the MQTT client connection under MqttPublisher, the one place that speaks to
// the broker: what the publisher asks of its client (create, connect, send, disconnect) and
// what the client reports back. AsioLink, the project's own client on Asio and the mqtt/ codec,
// implements it; the publisher knows only this face.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "publisher/mqtt_connect_params.h"
#include "publisher/publisher_target.h"

namespace veltrane {

// Created, called and destroyed on the publishing thread (create and the first connect on the
// owner's thread before that thread runs).
class PublisherLink {
 public:
  // What the link reports, on the publishing thread; the publisher posts each to its own queue
  // of work on that thread, so a report never runs inside a call of the link.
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
    // A message on a subscription (AsioLink::subscribe_on_connect); the views are the link's
    // own, valid during the call only.
    virtual void link_message(std::string_view /*topic*/, std::string_view /*payload*/) {}
    // A message longer than the subscription's bound was skipped unread.
    virtual void link_oversized(std::size_t /*bytes*/) {}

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

}  // namespace veltrane
