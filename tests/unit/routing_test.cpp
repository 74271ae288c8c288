// Routing: the API paths match only byte for byte; the query string is not part of the path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/api_routes.h"
#include "web/http_request.h"

using namespace veltrane;

namespace {

struct RouteCase {
  const char* target;  // the request target as received
  std::optional<ApiRoute> route;
};

const RouteCase kCases[] = {
    {"/api/login", ApiRoute::login},
    {"/api/logout", ApiRoute::logout},
    {"/api/user_save", ApiRoute::user_save},
    {"/api/user_search", ApiRoute::user_search},
    {"/api/user_delete", ApiRoute::user_delete},
    {"/api/version", ApiRoute::version},
    {"/api/rtmp/play", ApiRoute::rtmp_play},
    {"/api/rtmp/done", ApiRoute::rtmp_done},
    {"/api/rtmp/stop", ApiRoute::rtmp_stop},
    {"/api/rtmp/notice", ApiRoute::rtmp_notice},
    {"/api/stream_key_create", ApiRoute::stream_key_create},
    {"/api/stream_key_list", ApiRoute::stream_key_list},
    {"/api/stream_key_update", ApiRoute::stream_key_update},
    {"/api/stream_key_delete", ApiRoute::stream_key_delete},
    {"/api/stream_decisions", ApiRoute::stream_decisions},
    {"/api/overview", ApiRoute::overview},
    {"/api/streams?state=live", ApiRoute::streams},
    {"/api/events", ApiRoute::events},
    {"/api/whoami", ApiRoute::whoami},
    {"/metrics", ApiRoute::metrics},
    {"/api/metrics", std::nullopt},
    {"/mqtt", ApiRoute::mqtt_websocket},
    {"/mqtt/", std::nullopt},
    {"/api/clients", ApiRoute::clients},
    {"/api/client_disconnect", ApiRoute::client_disconnect},
    {"/api/clients/", std::nullopt},
    {"/api/login?next=/x", ApiRoute::login},
    {"/api/user_search?user=a&page=2", ApiRoute::user_search},
    {"/api/version?", ApiRoute::version},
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
  const auto [path, query] = split_request_target(GetParam().target);
  EXPECT_EQ(match_api_route(path), GetParam().route) << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(Cases, RoutingTest, testing::ValuesIn(kCases));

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

TEST(RequestHeaders, LookupIgnoresLetterCaseAndTakesTheFirst) {
  HttpRequest request;
  request.headers = {{"Cookie", "tkz=1"}, {"cookie", "tkz=2"}, {"Host", "h"}};
  ASSERT_NE(request.header("COOKIE"), nullptr);
  EXPECT_EQ(*request.header("COOKIE"), "tkz=1");
  EXPECT_EQ(request.header("Content-Type"), nullptr);
}

}  // namespace
