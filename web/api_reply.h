// The byte format of every /api/ reply: one constant header block, exactly one chunk holding the
// JSON text, then the last chunk. Handlers build the reply text with these helpers and hand it
// to their ApiReply; the connection writes it and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace veltrane {

inline constexpr std::string_view kHeaderBlock200 =
    "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view kHeaderBlock400 =
    "HTTP/1.1 400 Bad Request\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view kHeaderBlock401 =
    "HTTP/1.1 401 Unauthorized\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view kHeaderBlock403 =
    "HTTP/1.1 403 Forbidden\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
inline constexpr std::string_view kHeaderBlock404 =
    "HTTP/1.1 404 Not Found\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";

inline constexpr std::string_view kHeaderBlock500 =
    "HTTP/1.1 500 Internal Server Error\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";

// The header block of a message reply with this status (200, 400, 401, 403, 404 or 500).
std::string_view header_block_for(int status);

// The header block of a refusal that the client may try again after `seconds`: status 429 (too
// many requests) or 503 (service unavailable), with "Retry-After: <seconds>".
std::string retry_after_header_block(int status, int seconds);

// The header block of the login reply, carrying "Set-Cookie: tkz=<id in lowercase hex>; ...",
// with the Secure attribute when secure (the login came over HTTPS).
std::string cookie_header_block(std::uint64_t session_id, bool secure = false);

// One data chunk: size in uppercase hex, CRLF, the bytes, CRLF.
void append_chunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The reply that sends the caller elsewhere: "302 Found" with a Location, in the API's format.
// location must be a plain URL without line breaks (the caller builds it from checked parts).
std::string redirect_reply(std::string_view location, std::string_view text);

// A whole API reply: header block, one chunk with body, the last chunk.
std::string api_reply(std::string_view header_block, std::string_view body);

// The message reply: body "{ \"message\": \"<text>\" }" under the header block of status, the
// text JSON-escaped (quotation mark, reverse solidus, control characters).
std::string message_reply(int status, std::string_view text);

// The connection's promise of exactly one API reply. A handler either sends before it returns or
// moves the ApiReply into work that sends later; send may be called from any thread. Dropping an
// ApiReply without sending closes the connection with nothing written.
class ApiReply {
 public:
  using Deliver = std::function<void(std::string bytes)>;
  ApiReply(boost::asio::any_io_executor web_executor, Deliver deliver);
  ApiReply(ApiReply&& other) noexcept;
  ApiReply& operator=(ApiReply&& other) noexcept;
  ApiReply(const ApiReply&) = delete;
  ApiReply& operator=(const ApiReply&) = delete;
  ~ApiReply();

  void send(std::string bytes);
  void send_message(int status, std::string_view text) { send(message_reply(status, text)); }

  // The web thread's executor, for work that must finish there (session table, user store).
  const boost::asio::any_io_executor& web_executor() const { return web_executor_; }

 private:
  boost::asio::any_io_executor web_executor_;
  Deliver deliver_;
};

}  // namespace veltrane
