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
#if defined(_WIN32)
  // Windows' SO_REUSEADDR would let a second process bind a port already listening; exclusive
  // use makes a taken port fail here as it does elsewhere (a port in TIME_WAIT binds anyway).
  using exclusive_address_use =
      asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(exclusive_address_use(true), ec);
#else
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

}  // namespace veltrane
