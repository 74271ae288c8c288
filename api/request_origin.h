// Tells a cross-site request from the browser front end's own: the origin a browser names in
// "Origin" (or, without it, in "Referer") must be this server's, as the request's Host names it.
// Requests with neither header (media servers, scripts) are not cross-site. Over HTTPS the
// origin must also be an https one: a plain page of the same host name is another site.
#pragma once

#include <string_view>

#include "web/http_request.h"

namespace veltrane {

// The "host[:port]" part of an origin or URL ("http://a:1/x" -> "a:1"); empty when the text is
// not scheme://authority (as "null" is not).
std::string_view authority_of(std::string_view url);

// True when Origin (or, without Origin, Referer) names another host and port than Host, or, for
// a request that came over TLS, a scheme other than https. (Over plain HTTP any scheme may
// match: a proxy in front may have ended TLS.)
bool is_cross_origin(const HttpRequest& request);

}  // namespace veltrane
