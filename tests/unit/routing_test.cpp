// Routing: the API paths match only byte for byte; the query string is not part of the path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/route_table.h"
#include "web/http_request.h"

using namespace veltrane;

namespace {

// Pairs a raw request target with the path of the row it must reach, or nullopt when no row may
// take it.
struct RouteCase {
  const char* target;                // the request target as received
  std::optional<std::string> route;  // the path of the row it reaches
};

// Only the query, from the first '?', is removed before lookup; there is no percent-decoding, case
// folding, dot or slash normalisation, or prefix matching, so "/api/logi%6e" and "/api//login"
// reach no row. "/index.html?/api/login" looks up "/index.html".
const RouteCase kCases[] = {
    {"/api/login", "/api/login"},
    {"/api/logout", "/api/logout"},
    {"/api/user_save", "/api/user_save"},
    {"/api/user_search", "/api/user_search"},
    {"/api/user_delete", "/api/user_delete"},
    {"/api/version", "/api/version"},
    {"/api/rtmp/play", "/api/rtmp/play"},
    {"/api/rtmp/done", "/api/rtmp/done"},
    {"/api/rtmp/stop", "/api/rtmp/stop"},
    {"/api/rtmp/notice", "/api/rtmp/notice"},
    {"/api/stream_key_create", "/api/stream_key_create"},
    {"/api/stream_key_list", "/api/stream_key_list"},
    {"/api/stream_key_update", "/api/stream_key_update"},
    {"/api/stream_key_delete", "/api/stream_key_delete"},
    {"/api/stream_decisions", "/api/stream_decisions"},
    {"/api/overview", "/api/overview"},
    {"/api/streams?state=live", "/api/streams"},
    {"/api/events", "/api/events"},
    {"/api/whoami", "/api/whoami"},
    {"/metrics", "/metrics"},
    {"/api/metrics", std::nullopt},
    {"/mqtt", "/mqtt"},
    {"/mqtt/", std::nullopt},
    {"/api/clients", "/api/clients"},
    {"/api/client_disconnect", "/api/client_disconnect"},
    {"/api/clients/", std::nullopt},
    {"/api/login?next=/x", "/api/login"},
    {"/api/user_search?user=a&page=2", "/api/user_search"},
    {"/api/version?", "/api/version"},
    // Everything else goes to the static file server.
    {"/api/login/", std::nullopt},
    {"/API/login", std::nullopt},
    {"/api/Login", std::nullopt},
    {"/api/logi%6e", std::nullopt},
    {"/api/login/extra", std::nullopt},
    {"/api/loginx", std::nullopt},
    {"/api/logi", std::nullopt},
    {"/api//login", std::nullopt},
    {"/api/./login", std::nullopt},
    {"//api/login", std::nullopt},
    {"api/login", std::nullopt},
    {"/api/rtmp", std::nullopt},
    {"/api/unknown", std::nullopt},
    {"/api/", std::nullopt},
    {"/", std::nullopt},
    {"", std::nullopt},
    {"/index.html?/api/login", std::nullopt},
};

class RoutingTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, MatchesExactly) {
  // Only the path half of the split reaches find_route; the query is ignored.
  const auto [path, query] = split_request_target(GetParam().target);
  const Route* route = find_route(path);
  // Both sides are compared as optional<string>, so a missing row and a wrong row both print as a
  // mismatch with the target.
  EXPECT_EQ(route ? std::optional<std::string>(route->path) : std::nullopt, GetParam().route)
      << GetParam().target;
}

// Each case becomes its own test, so one failing target does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, RoutingTest, testing::ValuesIn(kCases));

// "/a?b?c" gives path "/a" and query "b?c"; a trailing '?' gives an empty query as if there were
// none, and a target starting with '?' gives an empty path.
TEST(RequestTarget, SplitsAtTheFirstQuestionMark) {
  const struct {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {{"/api/login", "/api/login", ""},
               {"/api/login?", "/api/login", ""},
               {"/api/user_search?user=a&x=1", "/api/user_search", "user=a&x=1"},
               {"/a?b?c", "/a", "b?c"},
               {"?q", "", "q"}};
  for (const auto& c : cases) {
    const auto [path, query] = split_request_target(c.target);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// Both "Cookie" and "cookie" are present, so looking up "COOKIE" must match names without regard
// to case and return the first, "tkz=1"; an absent header gives nullptr.
TEST(RequestHeaders, LookupIgnoresLetterCaseAndTakesTheFirst) {
  HttpRequest request;
  request.headers = {{"Cookie", "tkz=1"}, {"cookie", "tkz=2"}, {"Host", "h"}};
  ASSERT_NE(request.header("COOKIE"), nullptr);
  EXPECT_EQ(*request.header("COOKIE"), "tkz=1");
  EXPECT_EQ(request.header("Content-Type"), nullptr);
}

}  // namespace
