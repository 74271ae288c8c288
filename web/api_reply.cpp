// Builds API replies byte for byte and carries one reply back to its connection.
#include "web/api_reply.h"

#include <cstdio>
#include <utility>

#include "common/text_util.h"

namespace veltrane {

namespace {

// The body of a message reply: "{ \"message\": \"<text>\" }", the text JSON-escaped (callers
// pass server names, media servers' errors and other outside text).
std::string message_body(std::string_view text) {
  std::string body = "{ \"message\": \"";
  append_json_escaped(body, text);
  body += "\" }";
  return body;
}

}  // namespace

// Every status other than 200, 400, 401, 404 and 500 gets the 403 block, so a caller passing 429
// or 503 here answers "403 Forbidden"; those two need retry_after_header_block instead.
std::string_view header_block_for(int status) {
  switch (status) {
    case 200:
      return kHeaderBlock200;
    case 400:
      return kHeaderBlock400;
    case 401:
      return kHeaderBlock401;
    case 404:
      return kHeaderBlock404;
    case 500:
      return kHeaderBlock500;
    default:
      return kHeaderBlock403;
  }
}

// Only 429 picks "Too Many Requests"; any other status, not just 503, yields the 503 status line.
std::string retry_after_header_block(int status, int seconds) {
  std::string block =
      status == 429 ? "HTTP/1.1 429 Too Many Requests\r\n" : "HTTP/1.1 503 Service Unavailable\r\n";
  block +=
      "content-type:application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
      "Retry-After: ";
  block += std::to_string(seconds);
  block += "\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
  return block;
}

std::string cookie_header_block(std::uint64_t session_id, bool secure) {
  // The longest line fits easily: 16 bytes of "Set-Cookie: tkz=", 16 hex digits, 35 of path,
  // HttpOnly and SameSite, and 8 of "; Secure" make 75 bytes plus the NUL.
  char cookie_line[100];
  std::snprintf(cookie_line, sizeof cookie_line,
                "Set-Cookie: tkz=%llx; path=/; HttpOnly; SameSite=Strict%s",
                static_cast<unsigned long long>(session_id), secure ? "; Secure" : "");
  std::string block =
      "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n";
  block += cookie_line;
  block += "\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
  return block;
}

void append_chunk(std::string& out, std::string_view data) {
  char size_line[24];
  // At most 16 hex digits plus CRLF and NUL fit in 24 bytes; a 26-byte body gives the line
  // "1A\r\n".
  const int n = std::snprintf(size_line, sizeof size_line, "%zX\r\n", data.size());
  out.append(size_line, static_cast<std::size_t>(n));
  out.append(data);
  out.append("\r\n");
}

std::string api_reply(std::string_view header_block, std::string_view body) {
  std::string out;
  // The 32 spare bytes cover the chunk's size line, its trailing CRLF and the 5-byte last chunk,
  // so the string grows once.
  out.reserve(header_block.size() + body.size() + 32);
  out.append(header_block);
  append_chunk(out, body);
  out.append(kLastChunk);
  return out;
}

std::string message_reply(int status, std::string_view text) {
  return api_reply(header_block_for(status), message_body(text));
}

std::string redirect_reply(std::string_view location, std::string_view text) {
  // The Location line is built here rather than taken from the constant blocks, which cannot carry
  // a per-reply header.
  std::string block = "HTTP/1.1 302 Found\r\nLocation: ";
  block += location;
  block +=
      "\r\ncontent-type:application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
      "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";
  return api_reply(block, message_body(text));
}

ApiReply::ApiReply(boost::asio::any_io_executor web_executor, Deliver deliver)
    : web_executor_(std::move(web_executor)), deliver_(std::move(deliver)) {}

// The moved-from object keeps no deliver function, so its destructor and send do nothing.
ApiReply::ApiReply(ApiReply&& other) noexcept
    : web_executor_(other.web_executor_), deliver_(std::exchange(other.deliver_, nullptr)) {}

ApiReply& ApiReply::operator=(ApiReply&& other) noexcept {
  if (this != &other) {
    // Assigning over a reply that was never sent first closes that connection with empty bytes, as
    // the destructor would.
    if (deliver_) deliver_(std::string());
    web_executor_ = other.web_executor_;
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

ApiReply::~ApiReply() {
  // An unanswered reply still tells its connection to close.
  if (deliver_) deliver_(std::string());
}

void ApiReply::send(std::string bytes) {
  if (!deliver_) return;
  // deliver_ is cleared before the call, so a repeated send or the later destructor finds nothing
  // to deliver.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(bytes));
}

}  // namespace veltrane
