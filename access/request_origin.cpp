// The origin check: authorities compared without regard to ASCII letter case; the Host check.
#include "access/request_origin.h"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "common/text_util.h"

namespace veltrane {

std::string_view authority_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in a URL are never part of the origin.
  const auto at = rest.rfind('@');
  // rfind takes the last '@', so "a@b@c" keeps "c".
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

bool is_cross_origin(const HttpRequest& request) {
  const std::string* named = request.header("origin");
  if (named == nullptr) named = request.header("referer");
  // With neither Origin nor Referer the request counts as same-site.
  if (named == nullptr) return false;
  const std::string* host = request.header("host");
  const std::string_view authority = authority_of(*named);
  if (request.over_tls && !ascii_iequals(std::string_view(*named).substr(0, 8), "https://")) {
    return true;
  }
  // Compares against the whole Host value, port included, so "a:1" against "a:2" is cross-origin.
  // A missing Host or an authority that could not be read counts as cross-origin too.
  return host == nullptr || authority.empty() || !ascii_iequals(authority, *host);
}

namespace {

// "name:port" -> "name", "[v6]:port" -> "v6".
std::string_view host_without_port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    // A '[' without a matching ']' gives empty, which host_names_this_machine refuses.
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  // Without a colon, find returns npos and the whole text is kept. An unbracketed IPv6 address is
  // cut at its first colon.
  return authority.substr(0, authority.find(':'));
}

// The address as asio reads it, IPv4 inside IPv6 taken as IPv4; nullopt when text is none.
std::optional<boost::asio::ip::address> address_from(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // Turns "::ffff:a.b.c.d" into its IPv4 form, so both spellings of one address compare equal.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

bool host_names_this_machine(const HttpRequest& request, const std::vector<std::string>& names) {
  const std::string* host_header = request.header("host");
  if (host_header == nullptr) return false;
  const std::string_view host = host_without_port(*host_header);
  if (host.empty()) return false;
  if (ascii_iequals(host, "localhost")) return true;
  for (const std::string& name : names) {
    if (ascii_iequals(host, name)) return true;
  }
  const auto address = address_from(host);
  if (!address) return false;
  // Both sides go through address_from, so a v4-mapped local address matches a plain IPv4 Host. A
  // local_address that does not parse gives nullopt, which never equals the parsed host.
  return address->is_loopback() || address == address_from(request.local_address);
}

std::vector<std::string> parse_host_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    // Runs of separators give empty pieces, which are skipped. For example, "a, b" yields "a" and
    // "b".
    const std::size_t end = std::min(text.find_first_of(", \t", start), text.size());
    if (end > start) names.emplace_back(text.substr(start, end - start));
    // When end is text.size(), start moves past the end and the loop stops.
    start = end + 1;
  }
  return names;
}

}  // namespace veltrane
