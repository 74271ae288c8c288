// Static files: path mapping, MIME types, conditional GET (ETag and Last-Modified), HEAD.
#include "web/static_files.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "web/form_vars.h"
#include "web/http_request.h"
#include "common/text_util.h"

namespace veltrane {

namespace fs = std::filesystem;

// Percent-decodes first and then splits on '/', so an encoded slash splits segments too. Empty and
// "." segments are dropped, while "..", a backslash or a NUL in any segment rejects the whole
// path. Example: "/a//./b%2Fc" decodes to "/a//./b/c" and maps to "a/b/c". "/" maps to the empty
// string, which means the root itself. The result never starts with a slash.
std::optional<std::string> map_static_path(std::string_view uri_path) {
  if (uri_path.empty() || uri_path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(uri_path.size());
  if (!percent_decode(uri_path, false, decoded)) return std::nullopt;
  std::string mapped;
  std::size_t begin = 0;
  // The bound is <= so that the last segment after the final '/' is visited even when it is empty.
  // That pass sets begin to size()+1, which ends the loop.
  while (begin <= decoded.size()) {
    std::size_t end = decoded.find('/', begin);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + begin, end - begin);
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos || segment == "..") {
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") {
      if (!mapped.empty()) mapped += '/';
      mapped += segment;
    }
    begin = end + 1;
  }
  return mapped;
}

// Produces the fixed HTTP date form in GMT, taking the weekday from c_encoding, where Sunday is 0.
// For example, the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::chrono::sys_seconds time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  char text[64];
  const int n = std::snprintf(
      text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
      kDays[std::chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  return std::string(text, static_cast<std::size_t>(n));
}

// Compares the text from the last dot without regard to ASCII case, so "app.min.JS" is JavaScript.
// A name with no dot, or with an unlisted extension such as "x.tar.gz", gets
// application/octet-stream.
std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = file_name.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      if (ascii_iequals(ext, extension)) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

// The guards every static reply carries: no type sniffing, no framing by any page, scripts,
// styles and calls from this origin only, and no path of ours in other sites' Referer.
template <typename Response>
void set_guards(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::x_frame_options, "DENY");
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("Referrer-Policy", "same-origin");
}

// Copies the request's keep-alive choice, so an error page does not end a kept connection. A 405
// also lists the allowed methods, and a HEAD request gets the headers without the reason text.
http::response<http::string_body> error_page(const http::request<http::string_body>& req,
                                             http::status status) {
  http::response<http::string_body> res{status, req.version()};
  set_guards(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) {
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
  }
  res.prepare_payload();
  return res;
}

// Splits If-None-Match at commas, trims spaces and drops any W/ prefix from each candidate. It
// then compares each one with etag minus its first two characters, so etag must begin with "W/",
// as serve_static builds it. With etag W/"1a-5f", both "1a-5f" in quotes and W/"1a-5f" match, and
// "*" matches any file.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  if (if_none_match == "*") return true;
  std::size_t begin = 0;
  while (begin < if_none_match.size()) {
    auto end = if_none_match.find(',', begin);
    if (end == std::string_view::npos) end = if_none_match.size();
    auto candidate = if_none_match.substr(begin, end - begin);
    while (!candidate.empty() && candidate.front() == ' ') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == ' ') candidate.remove_suffix(1);
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (candidate == etag.substr(2)) return true;  // weak comparison, as RFC 9110 asks for 304
    begin = end + 1;
  }
  return false;
}

// True when path lies inside root once links are resolved.
bool inside_root(const fs::path& root, const fs::path& path) {
  // Canonicalising resolves links, so a link leading out of root fails the test, and any
  // canonicalisation error counts as outside. Then every component of the root must equal the
  // matching leading component of the path.
  std::error_code ec;
  const auto real_root = fs::canonical(root, ec);
  if (ec) return false;
  const auto real_path = fs::canonical(path, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto p = real_path.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (p == real_path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

// Maps the path and redirects a directory URL that lacks its slash. A directory is served through
// its index.html, and anything that is not a regular file inside root is refused. After that come
// the method check and the validators, and the reply is a 304, a HEAD header block, or the
// streamed file.
StaticReply serve_static(const ServeOptions& options, const http::request<http::string_body>& req) {
  const auto [path, query] = split_request_target(req.target());
  const auto mapped = map_static_path(path);
  if (!mapped) return error_page(req, http::status::not_found);

  // An empty document root means the process's working directory.
  const fs::path root =
      options.document_root.empty() ? fs::path(".") : fs::path(options.document_root);
  fs::path file = mapped->empty() ? root : root / *mapped;
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    // The redirect keeps the query: a directory requested as "/docs?x=1" gets Location
    // "/docs/?x=1".
    if (!path.ends_with('/')) {
      http::response<http::string_body> res{http::status::moved_permanently, req.version()};
      set_guards(res);
      // Always a path: "//js" must not become "//js/", which a browser reads as the host "js".
      std::string_view own_path = path;
      while (own_path.size() > 1 && own_path[1] == '/') own_path.remove_prefix(1);
      std::string location(own_path);
      location += '/';
      if (!query.empty()) {
        location += '?';
        location += query;
      }
      res.set(http::field::location, location);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    }
    file /= "index.html";  // a directory is never listed
  }
  // A directory without an index.html also ends here as a 404.
  if (!fs::is_regular_file(file, ec) || !inside_root(root, file)) {
    return error_page(req, http::status::not_found);
  }
  // Only now, so that any method on a missing path (an unknown /api/ path, say) is a 404.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return error_page(req, http::status::method_not_allowed);
  }
  // Either lookup can still fail if the file changes after the checks above, and such a failure is
  // answered as not found.
  const auto size = fs::file_size(file, ec);
  if (ec) return error_page(req, http::status::not_found);
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return error_page(req, http::status::not_found);
  // This single value in whole seconds feeds both Last-Modified and the ETag, so the two
  // validators always describe the same moment.
  const auto modified_seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(modified).time_since_epoch());
  const std::string last_modified = http_date(std::chrono::sys_seconds(modified_seconds));
  // The ETag is the size and mtime in hex: a 4096-byte file last written at second 100 gets
  // W/"1000-64".
  char etag[64];
  std::snprintf(etag, sizeof etag, "W/\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(modified_seconds.count()));
  const auto type = mime_type_for(file.filename().string());

  const auto if_none_match = req[http::field::if_none_match];
  const auto if_modified_since = req[http::field::if_modified_since];
  // When If-None-Match is present it decides alone. If-Modified-Since counts only when its text
  // equals Last-Modified exactly, with no date comparison, so any other date gets the full file.
  const bool not_modified =
      !if_none_match.empty() ? etag_matches(if_none_match, etag)
                             : (!if_modified_since.empty() && if_modified_since == last_modified);
  // With no-cache, clients revalidate on each use, and the ETag and Last-Modified let that end in
  // a bodiless 304.
  auto set_common = [&](auto& res) {
    set_guards(res);
    res.set(http::field::content_type, type);
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, last_modified);
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
  };
  // The 304 carries the same validators and headers as a full reply but no body. It answers GET
  // and HEAD alike.
  if (not_modified) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    set_common(res);
    return res;
  }
  // HEAD gets an empty body but the real file's Content-Length, so the client learns the size
  // without the bytes.
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    set_common(res);
    res.content_length(size);
    return res;
  }
  http::file_body::value_type body;
  boost::beast::error_code open_error;
  // The path in the narrow form it was built from (on Windows the native form is wide).
  body.open(file.string().c_str(), boost::beast::file_mode::scan, open_error);
  // The file can vanish between the checks and the open, and that case is also answered as not
  // found.
  if (open_error) return error_page(req, http::status::not_found);
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  set_common(res);
  res.prepare_payload();
  return res;
}

}  // namespace veltrane
