// MqttTcpConnection: readiness waits, reads into the shared buffer, gather writes.
#include "broker/mqtt_tcp_connection.h"

#include <boost/asio/post.hpp>

#include "broker/mqtt_broker_core.h"

namespace veltrane {

namespace mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

MqttTcpConnection::MqttTcpConnection(MqttSocket socket, BrokerCore& core)
    : MqttConnection(core, peer_of(socket)), socket_(std::move(socket)) {}

void MqttTcpConnection::start() {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // Non-blocking, read_some and write_some return would_block instead of stopping the broker
  // thread; readiness comes from async_wait.
  socket_.non_blocking(true, ignored);
  wait_readable();
}

void MqttTcpConnection::wait_readable() {
  // The ConnectionPtr keeps the connection alive while the wait is pending; operation_aborted
  // means the wait was cancelled and calls for nothing.
  socket_.async_wait(tcp::socket::wait_read,
                     [self = ConnectionPtr(this)](boost::system::error_code ec) {
                       auto& connection = static_cast<MqttTcpConnection&>(*self);
                       if (!ec) {
                         connection.on_readable();
                       } else if (ec != asio::error::operation_aborted) {
                         connection.close(true);
                       }
                     });
}

void MqttTcpConnection::on_readable() {
  // The core's scratch buffer serves every connection, so each read's bytes are handed to
  // take_input before the next read overwrites them.
  std::vector<char>& scratch = core().read_scratch();
  for (int round = 0; round < kReadsPerTurn; ++round) {
    // With input not accepted, this returns without waiting again; reading resumes only through
    // resume_reading.
    if (!accepting_input()) return;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      wait_readable();
      return;
    }
    if (ec) {
      close(true);  // end of stream or a socket error: the will goes out
      return;
    }
    // When take_input returns false, reading stops here as well, with no new wait.
    if (!take_input(std::string_view(scratch.data(), n))) return;
  }
  // More may be waiting: let the other connections have a turn first.
  resume_reading();
}

void MqttTcpConnection::resume_reading() {
  // Posting instead of calling lets handlers already queued for other connections run first.
  asio::post(socket_.get_executor(), [self = ConnectionPtr(this)] {
    static_cast<MqttTcpConnection&>(*self).on_readable();
  });
}

void MqttTcpConnection::flush() {
  // One write wait at a time: while it is pending, flush does nothing and the wait's handler calls
  // it again.
  if (!open() || writing()) return;
  std::vector<asio::const_buffer>& buffers = core().write_buffers();
  while (!outgoing().empty()) {
    outgoing().next_buffers(buffers);
    boost::system::error_code ec;
    // write_some may take only part of the buffers; written(n) takes that much off the queue and
    // the loop sends the rest.
    const std::size_t n = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      set_writing(true);
      socket_.async_wait(tcp::socket::wait_write,
                         [self = ConnectionPtr(this)](boost::system::error_code wait_ec) {
                           auto& connection = static_cast<MqttTcpConnection&>(*self);
                           connection.set_writing(false);
                           if (!wait_ec) {
                             connection.flush();
                           } else if (wait_ec != asio::error::operation_aborted) {
                             connection.close(true);
                           }
                         });
      return;
    }
    if (ec) return close(true);
    written(n);
  }
  all_written();
}

void MqttTcpConnection::close_transport() {
  boost::system::error_code ignored;
  // Errors are ignored: the socket is closed either way.
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace mqtt

}  // namespace veltrane
