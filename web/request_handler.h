// The seam between HTTP mechanics and the application: the web server knows no route and no
// endpoint; it asks a RequestHandler, which the layer above implements, whether a path is one of
// its own and hands it such requests. Every other path is a static file.
#pragma once

#include <functional>
#include <string_view>

#include "common/websocket_handover.h"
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
  // Receives a connection taken out of the web server, on the web thread. A handover without a
  // socket means the client is gone (or, over HTTPS, the relay could not be set up).
  using DeliverConnection = std::function<void(WebSocketHandover)>;
  // Takes the connection out of the web server for a WebSocket and passes it to deliver: its
  // socket and the request. A plain connection's own socket, released from the web loop, is
  // delivered before take returns; a connection over HTTPS stays on the web thread, which relays
  // its TLS session through a loopback pair, and deliver gets the other end of that pair once
  // the pair is made (later, from the web loop). Called at most once, on the web thread, before
  // the reply is used.
  using TakeConnection = std::function<void(DeliverConnection deliver)>;
  // A WebSocket upgrade request (RFC 6455) for a path handles() accepted: either take() the
  // connection and drop the reply, or refuse through the reply. By default it is handled as any
  // other request.
  virtual void upgrade(const HttpRequest& request, TakeConnection take, ApiReply reply) {
    (void)take;
    handle(request, std::move(reply));
  }
  // Runs every WebServer::kSweepPeriodSeconds on the web thread (idle login sessions).
  virtual void sweep() = 0;
};

}  // namespace veltrane
