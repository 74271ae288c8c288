// WebSocketHandover: moving and closing the released socket.
#include "common/websocket_handover.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace veltrane {

// Self-assignment returns early, so the descriptor is not closed and then taken back. The
// descriptor already held is closed first, and other is left with invalid_socket, so its
// destructor closes nothing.
WebSocketHandover& WebSocketHandover::operator=(WebSocketHandover&& other) noexcept {
  if (this == &other) return *this;
  close();
  socket_ = std::exchange(other.socket_, boost::asio::detail::invalid_socket);
  protocol_ = other.protocol_;
  peer = other.peer;
  over_tls = other.over_tls;
  request = std::move(other.request);
  login_user = std::move(other.login_user);
  login_session = other.login_session;
  return *this;
}

void WebSocketHandover::close() {
  // Resetting to invalid_socket afterwards makes any later call, including the destructor's, do
  // nothing.
  if (socket_ == boost::asio::detail::invalid_socket) return;
#ifdef _WIN32
  ::closesocket(socket_);
#else
  ::close(socket_);
#endif
  socket_ = boost::asio::detail::invalid_socket;
}

}  // namespace veltrane
