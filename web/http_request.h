// The parsed HTTP request as the API handlers see it: plain strings copied out of the parser, so
// handlers and their tests need no sockets and no HTTP library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane {

struct HttpRequest {
  std::string method;
  std::string uri;           // the path of the request line, before any "?", exactly as received
  std::string query_string;  // what follows the first "?", without it; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string remote_address;  // the peer's IP address as text; empty when unknown
  std::string local_address;   // the address of this machine the peer connected to, as text
  bool over_tls = false;       // true when the request came over the HTTPS listener

  // The value of the first header with this name, compared without regard to ASCII letter case;
  // nullptr when there is none.
  const std::string* header(std::string_view name) const;
};

// Splits a request target into its path and its query string at the first "?".
std::pair<std::string_view, std::string_view> split_request_target(std::string_view target);

}  // namespace veltrane
