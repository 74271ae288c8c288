// A small HTTP/1.1 client on Asio and Beast for the hub's calls to its media servers (GET) and to
// the alerts' webhook (POST): one request per connection, bounded in time (connect, send and the
// whole reply) and in the size of the reply's body. Runs on the io_context it is given (the media
// poller's thread, the webhook sender's).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace veltrane {

struct HttpUrl {
  std::string host;
  std::string port;    // "80" when the URL gives none
  std::string target;  // path and query, "/" when empty
};
// "http://host[:port][/path][?query]"; nullopt for anything else (https included).
std::optional<HttpUrl> parse_http_url(std::string_view url);

struct FetchResult {
  bool ok = false;  // a reply with a 2xx status arrived whole within the bounds
  int status = 0;
  std::string body;
  std::string error;  // why not ok
};

struct FetchLimits {
  std::chrono::milliseconds timeout{2000};  // for the whole exchange
  std::size_t max_body_bytes = 32 * 1024 * 1024;
};

// Starts a GET of url on io; done(result) runs on io's thread once, when it ends.
void http_get(boost::asio::io_context& io, std::string_view url, FetchLimits limits,
              std::function<void(FetchResult)> done);
// The same for a POST of body with this Content-Type.
void http_post(boost::asio::io_context& io, std::string_view url, std::string body,
               std::string_view content_type, FetchLimits limits,
               std::function<void(FetchResult)> done);

}  // namespace veltrane
