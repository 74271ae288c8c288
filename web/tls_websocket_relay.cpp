// TlsWebSocketRelay: the loopback pair, the two pumps and the end.
#include "web/tls_websocket_relay.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace veltrane {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

TlsWebSocketRelay::TlsWebSocketRelay(TlsHttpStream stream, std::string early,
                                     ConnectionLimiter::Slot slot)
    : tls_(std::move(stream)),
      loopback_(tls_.get_executor()),
      acceptor_(tls_.get_executor()),
      pair_timer_(tls_.get_executor()),
      slot_(std::move(slot)),
      early_(std::move(early)) {}

void TlsWebSocketRelay::start(WebSocketHandover handover,
                              RequestHandler::DeliverConnection deliver) {
  handover_ = std::move(handover);
  deliver_ = std::move(deliver);
  client_tcp().expires_never();
  beast::error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor_.listen(kPairAttempts, ec);
  tcp::endpoint target;
  if (!ec) target = acceptor_.local_endpoint(ec);
  if (ec) return end();
  pair_timer_.expires_after(kPairTimeout);
  pair_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error && !self->paired_) self->end();
  });
  loopback_.async_connect(target, [self = shared_from_this()](beast::error_code error) {
    if (self->ending_) return;
    if (error) return self->end();
    self->connected_ = true;
    self->check_pair();
  });
  accept_next();
}

void TlsWebSocketRelay::accept_next() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code error, WebTcpSocket peer) {
    if (self->ending_) return;
    if (error) return self->end();
    self->accepted_.emplace(std::move(peer));
    self->check_pair();
  });
}

// Both the connect and an accept are done: the accepted socket is ours when its peer is our end.
void TlsWebSocketRelay::check_pair() {
  if (!connected_ || !accepted_) return;
  beast::error_code ec;
  const tcp::endpoint ours = loopback_.local_endpoint(ec);
  beast::error_code peer_ec;
  const tcp::endpoint theirs = accepted_->remote_endpoint(peer_ec);
  if (ec) return end();
  if (peer_ec || theirs != ours) {
    // Someone else connected first: not the pair. Ours is still waiting in the backlog.
    accepted_.reset();
    if (++strangers_ >= kPairAttempts) return end();
    return accept_next();
  }
  paired_ = true;
  pair_timer_.cancel();
  acceptor_.close(ec);
  loopback_.set_option(tcp::no_delay(true), ec);
  client_tcp().socket().set_option(tcp::no_delay(true), ec);
  const auto native = accepted_->release(ec);
  accepted_.reset();
  if (ec) return end();
  handover_.own(native, tcp::v4());
  handover_.over_tls = true;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(handover_));
  if (ending_) return;
  read_client();
  read_loopback();
}

void TlsWebSocketRelay::read_client() {
  if (ending_) return;
  if (!early_.empty()) {  // the rest of what came with the upgrade request
    const std::size_t n = std::min(early_.size(), to_loopback_.size());
    early_.copy(to_loopback_.data(), n);
    early_.erase(0, n);
    return write_loopback(n);
  }
  client_reading_ = true;
  client_tcp().expires_never();
  tls_.async_read_some(asio::buffer(to_loopback_), [self = shared_from_this()](
                                                       beast::error_code error, std::size_t n) {
    self->client_reading_ = false;
    if (error) {
      // eof is the client's close_notify; our own cancel is no failure.
      if (error != asio::error::eof && error != asio::error::operation_aborted) {
        self->session_whole_ = false;
      }
      return self->end();
    }
    if (self->ending_) return self->close_client_when_idle();
    self->write_loopback(n);
  });
}

void TlsWebSocketRelay::write_loopback(std::size_t n) {
  asio::async_write(loopback_, asio::buffer(to_loopback_.data(), n),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      if (error) return self->end();
                      self->read_client();
                    });
}

void TlsWebSocketRelay::read_loopback() {
  if (ending_) return;
  loopback_.async_read_some(asio::buffer(to_client_),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              if (error) return self->end();
                              self->write_client(n);
                            });
}

void TlsWebSocketRelay::write_client(std::size_t n) {
  if (ending_) return close_client_when_idle();
  client_writing_ = true;
  client_tcp().expires_after(kWriteTimeout);
  asio::async_write(tls_, asio::buffer(to_client_.data(), n),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->client_writing_ = false;
                      if (error) {
                        self->session_whole_ = false;  // a record may have been cut short
                        return self->end();
                      }
                      if (self->ending_) return self->close_client_when_idle();
                      self->read_loopback();
                    });
}

// Ends both sides; safe to call more than once and from any step.
void TlsWebSocketRelay::end() {
  if (!ending_) {
    ending_ = true;
    beast::error_code ignored;
    pair_timer_.cancel();
    acceptor_.close(ignored);
    accepted_.reset();
    loopback_.shutdown(tcp::socket::shutdown_both, ignored);
    loopback_.close(ignored);
    handover_ = WebSocketHandover();  // closes a socket not yet delivered
    deliver_ = nullptr;
    // Pending TLS operations are cancelled; their handlers come back to close_client_when_idle.
    // (A write cut short this way leaves no whole session for close_notify.)
    if (client_reading_ || client_writing_) client_tcp().socket().cancel(ignored);
  }
  close_client_when_idle();
}

// Once no TLS operation is pending: close_notify (bounded) when the session is whole, then the
// socket closes.
void TlsWebSocketRelay::close_client_when_idle() {
  if (!ending_ || closing_client_ || client_reading_ || client_writing_) return;
  closing_client_ = true;
  if (!session_whole_) {
    beast::error_code ignored;
    client_tcp().socket().close(ignored);
    return;
  }
  client_tcp().expires_after(kCloseNotifyWait);
  tls_.async_shutdown([self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    self->client_tcp().socket().close(ignored);
  });
}

}  // namespace veltrane
