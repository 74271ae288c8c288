// Fuzzes the broker's connections: the input is split into the byte streams of up to three
// clients that talk to one broker over loopback sockets, so the decoder, the per-connection
// protocol state machine, the subscription tree and the routing between clients all see it.
// One stored login ("cam1" with the secret "p", topic rights with %u and %c) is set up, so the
// login and rights checks see the bytes too, and the logins are replaced once the clients have
// spoken, which judges every connection again. Whatever the bytes, the broker must not crash,
// leak or touch memory it does not own.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "broker/mqtt_broker_core.h"
#include "common/secret_text.h"

using namespace veltrane;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Input layout: streams separated by the four bytes "\xff\xfe\xfd\xfc", at most three clients.
std::vector<std::string_view> split_streams(std::string_view input) {
  static constexpr std::string_view kSeparator = "\xff\xfe\xfd\xfc";
  std::vector<std::string_view> streams;
  while (streams.size() < 2) {
    const auto at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    streams.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  streams.push_back(input);
  return streams;
}

mqtt::LoginTablePtr logins(std::int64_t revision) {
  auto login = std::make_shared<mqtt::StoredLogin>();
  login->name = "cam1";
  login->id = 1;
  login->revision = revision;
  login->digest = secret_digest("p");
  login->publish = {"media/%u/#", "status/%c"};
  login->subscribe = {"control/%u/#", "clients/%c/#", "status/+"};
  auto table = std::make_shared<mqtt::LoginTable>();
  table->emplace(login->name, std::move(login));
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<mqtt::BrokerCore> core;
  core.emplace(io, std::nullopt);
  core->replace_logins(logins(1), true);

  std::vector<tcp::socket> clients;
  for (const auto stream : split_streams(input)) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    core->accept(acceptor.accept(io.get_executor()));
    boost::system::error_code ec;
    // Sent in two pieces, so that packets also arrive split across reads.
    const auto half = stream.size() / 2;
    asio::write(client, asio::buffer(stream.data(), half), ec);
    for (int i = 0; i < 20; ++i) io.poll();
    asio::write(client, asio::buffer(stream.data() + half, stream.size() - half), ec);
    client.non_blocking(true);
    clients.push_back(std::move(client));
  }
  // Let the broker work through everything, reading what it answers so it never blocks.
  std::vector<char> sink(64 * 1024);
  for (int round = 0; round < 200; ++round) {
    const std::size_t handlers = io.poll();
    std::size_t bytes = 0;
    for (auto& client : clients) {
      boost::system::error_code ec;
      bytes += client.read_some(asio::buffer(sink), ec);
    }
    if (handlers == 0 && bytes == 0 && round > 20) break;
  }
  // New rights: every connection of the login is judged again (and closed, its will checked).
  core->replace_logins(logins(2), true);
  for (int round = 0; round < 20; ++round) io.poll();
  // Closing every client runs the close path (wills, session discard) as well.
  for (auto& client : clients) {
    boost::system::error_code ec;
    client.close(ec);
  }
  for (int round = 0; round < 50; ++round) io.poll();
  core->close_all();
  io.poll();
  core.reset();
  io.poll();
  return 0;
}
