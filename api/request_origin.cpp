// The origin check: authorities compared without regard to ASCII letter case.
#include "api/request_origin.h"

#include "common/text_util.h"

namespace veltrane {

std::string_view authority_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in a URL are never part of the origin.
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

bool is_cross_origin(const HttpRequest& request) {
  const std::string* named = request.header("origin");
  if (named == nullptr) named = request.header("referer");
  if (named == nullptr) return false;
  const std::string* host = request.header("host");
  const std::string_view authority = authority_of(*named);
  if (request.over_tls && !ascii_iequals(std::string_view(*named).substr(0, 8), "https://")) {
    return true;
  }
  return host == nullptr || authority.empty() || !ascii_iequals(authority, *host);
}

}  // namespace veltrane
