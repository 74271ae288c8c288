// Opens a listening TCP socket on all IPv4 interfaces, as both servers (web and MQTT) need one.
#pragma once

#include <cstdint>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace veltrane {

// An acceptor bound to 0.0.0.0:port (address reuse on; exclusive use on Windows; the system's
// largest backlog), or a closed one with ec set when any step failed.
boost::asio::ip::tcp::acceptor open_tcp_listener(boost::asio::io_context& io, std::uint16_t port,
                                                 boost::system::error_code& ec);

}  // namespace veltrane
