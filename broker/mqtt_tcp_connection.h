// A broker client over plain TCP, the broker's fast path: reading waits for readiness and then
// reads into the core's one shared buffer, so an idle connection holds no read buffer; writing
// hands the queued chunks to the socket in one non-blocking gather write and waits for
// writability only when the socket is full. The protocol itself is MqttConnection's.
//
// Owned by the broker thread, like every connection.
#pragma once

#include "broker/mqtt_connection.h"

namespace veltrane {

namespace mqtt {

class MqttTcpConnection final : public MqttConnection {
 public:
  // Reads handled per readiness event before other connections get their turn.
  static constexpr int kReadsPerTurn = 8;

  MqttTcpConnection(MqttSocket socket, BrokerCore& core);

  void start() override;
  void flush() override;
  const char* transport_name() const override { return "tcp"; }

 private:
  void wait_readable();
  void on_readable();
  void resume_reading() override;
  void close_transport() override;

  MqttSocket socket_;
};

}  // namespace mqtt

}  // namespace veltrane
