// The listening socket of the web server and of the broker.
#include "common/tcp_listener.h"

namespace veltrane {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::acceptor open_tcp_listener(asio::io_context& io, std::uint16_t port,
                                boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

}  // namespace veltrane
