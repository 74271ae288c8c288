// The static file server for the browser front end: maps a request path into the document root
// without ever leaving it, and answers GET and HEAD with the file, 304, or an error page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <utility>
#include <boost/beast/http.hpp>

namespace veltrane {

// The front end's policy: everything from this origin only, and no framing at all. Workers may
// also start from blob: URLs, which the vendored MQTT client makes for its timer worker (a page
// in the background would otherwise slow its keep-alive down).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'; worker-src 'self' blob:";

// Directories are never listed: a folder's path answers with its index.html or 404.
struct ServeOptions {
  std::string document_root;  // "./www" once the application has started
  // Every answer over HTTPS carries "Strict-Transport-Security: max-age=<this>" (setting
  // https_hsts_max_age; 0 tells browsers to forget it).
  std::int64_t hsts_max_age_seconds = 31'536'000;
};

// The file path under the document root that a request path names ("" for the root itself),
// with segments joined by "/". nullopt when the path is refused: it does not start with "/",
// holds a malformed %-escape, or decodes to a NUL, a backslash or a ".." segment.
std::optional<std::string> map_static_path(std::string_view uri_path);

// An HTTP date (RFC 9110 IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT", for a Last-Modified field.
std::string http_date(std::chrono::sys_seconds time);

// The MIME type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view file_name);

namespace http = boost::beast::http;
using StaticReply = std::variant<http::response<http::string_body>, http::response<http::file_body>,
                                 http::response<http::empty_body>>;

// Answers one request for a static file.
StaticReply serve_static(const ServeOptions& options, const http::request<http::string_body>& req);

}  // namespace veltrane
