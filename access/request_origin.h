// Tells a cross-site request from the browser front end's own: the origin a browser names in
// "Origin" (or, without it, in "Referer") must be this server's, as the request's Host names it.
// Requests with neither header (media servers, scripts) are not cross-site. Over HTTPS the
// origin must also be an https one: a plain page of the same host name is another site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http_request.h"

namespace veltrane {

// The "host[:port]" part of an origin or URL ("http://a:1/x" -> "a:1"); empty when the text is
// not scheme://authority (as "null" is not).
std::string_view authority_of(std::string_view url);

// True when Origin (or, without Origin, Referer) names another host and port than Host, or, for
// a request that came over TLS, a scheme other than https. (Over plain HTTP any scheme may
// match: a proxy in front may have ended TLS.)
bool is_cross_origin(const HttpRequest& request);

// True when the request's Host names this machine in a way no other site's page can: a loopback
// address, "localhost", the address the request arrived on, or one of names (the operator's,
// setting http_host_names; compared without regard to ASCII letter case). A page that a foreign
// name was made to point here (DNS rebinding) carries that foreign name and is not one of them.
bool host_names_this_machine(const HttpRequest& request, const std::vector<std::string>& names);

// The names in the text of http_host_names: separated by commas or blanks.
std::vector<std::string> parse_host_names(std::string_view text);

}  // namespace veltrane
