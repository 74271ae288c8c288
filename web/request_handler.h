// The seam between HTTP mechanics and the application: the web server knows no route and no
// endpoint; it asks a RequestHandler, which the layer above implements, whether a path is one of
// its own and hands it such requests. Every other path is a static file.
#pragma once

#include <string_view>

#include "web/api_reply.h"
#include "web/http_request.h"

namespace veltrane {

// Called only on the web thread.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // True when the request path (without its query string) is answered by handle.
  virtual bool handles(std::string_view path) const = 0;
  // Answers one request whose path handles() accepted: exactly one reply through reply, now or
  // later from any thread.
  virtual void handle(const HttpRequest& request, ApiReply reply) = 0;
  // Runs every WebServer::kSweepPeriodSeconds on the web thread (idle login sessions).
  virtual void sweep() = 0;
};

}  // namespace veltrane
