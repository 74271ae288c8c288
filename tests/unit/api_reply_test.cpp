// The API reply format byte for byte, and the one-reply promise of ApiReply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "web/api_reply.h"

using namespace veltrane;

namespace {

constexpr std::string_view kTail =
    "\r\ncontent-type:application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
    "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n";

TEST(ApiReplyFormat, OkMessageReplyByteForByte) {
  EXPECT_EQ(message_reply(200, "ok"),
            "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n"
            "\r\n"
            "13\r\n{ \"message\": \"ok\" }\r\n"
            "0\r\n\r\n");
}

TEST(ApiReplyFormat, UnauthorizedSizeLineIsUppercaseHex) {
  const std::string reply = message_reply(401, "unauthorized");
  const std::string expected_end = "\r\n\r\n1D\r\n{ \"message\": \"unauthorized\" }\r\n0\r\n\r\n";
  ASSERT_GE(reply.size(), expected_end.size());
  EXPECT_EQ(reply.substr(reply.size() - expected_end.size()), expected_end);
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
}

TEST(ApiReplyFormat, HeaderBlocksDifferOnlyInTheStatusLine) {
  const struct {
    int status;
    std::string_view status_line;
  } blocks[] = {{200, "HTTP/1.1 200 OK"},
                {400, "HTTP/1.1 400 Bad Request"},
                {401, "HTTP/1.1 401 Unauthorized"}};
  for (const auto& b : blocks) {
    EXPECT_EQ(header_block_for(b.status), std::string(b.status_line) + std::string(kTail))
        << b.status;
  }
}

TEST(ApiReplyFormat, ChunkSizeLinesInUppercaseHexWithoutLeadingZeros) {
  const struct {
    std::size_t size;
    const char* line;
  } cases[] = {{0, "0\r\n"},     {9, "9\r\n"},       {10, "A\r\n"},       {255, "FF\r\n"},
               {256, "100\r\n"}, {0xABC, "ABC\r\n"}, {70000, "11170\r\n"}};
  for (const auto& c : cases) {
    std::string out;
    append_chunk(out, std::string(c.size, 'x'));
    EXPECT_EQ(out, c.line + std::string(c.size, 'x') + "\r\n") << c.size;
  }
}

TEST(ApiReplyFormat, OneDataChunkThenTheLastChunk) {
  const std::string body(5000, 'j');
  const std::string reply = api_reply(kHeaderBlock200, body);
  EXPECT_EQ(reply, std::string(kHeaderBlock200) + "1388\r\n" + body + "\r\n0\r\n\r\n");
}

TEST(ApiReplyFormat, PercentSignInABodyIsSentUnchanged) {
  const std::string reply = api_reply(kHeaderBlock200, "%s%d%%");
  EXPECT_NE(reply.find("6\r\n%s%d%%\r\n0\r\n\r\n"), std::string::npos);
}

// Message texts carry outside words (a server name from the request, a media server's error):
// whatever they hold, the body stays one JSON string; plain texts keep their bytes.
TEST(ApiReplyFormat, MessageTextsAreJsonEscaped) {
  const struct {
    std::string_view text;
    std::string_view body;
  } cases[] = {
      {"ok", R"({ "message": "ok" })"},
      {"no control address declared for a\"b",
       R"({ "message": "no control address declared for a\"b" })"},
      {"back\\slash", R"({ "message": "back\\slash" })"},
      {"line\r\nSet-Cookie: x", R"({ "message": "line\r\nSet-Cookie: x" })"},
      {std::string_view("nul\0tab\t", 8), R"({ "message": "nul\u0000tab\t" })"},
      {"caf\xc3\xa9", "{ \"message\": \"caf\xc3\xa9\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(message_reply(400, c.text), api_reply(kHeaderBlock400, c.body));
    const std::string redirect = redirect_reply("http://origin/", c.text);
    EXPECT_EQ(redirect.substr(redirect.size() - c.body.size() - 7, c.body.size()), c.body);
  }
}

TEST(ApiReplyFormat, CookieHeaderBlock) {
  const struct {
    std::uint64_t id;
    bool secure;
    const char* hex_and_attributes;
  } cases[] = {
      {0x1a2b3c, false, "1a2b3c; path=/; HttpOnly; SameSite=Strict"},
      {0, false, "0; path=/; HttpOnly; SameSite=Strict"},
      {0xffffffffffffffffULL, false, "ffffffffffffffff; path=/; HttpOnly; SameSite=Strict"},
      {0xffffffffffffffffULL, true, "ffffffffffffffff; path=/; HttpOnly; SameSite=Strict; Secure"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_header_block(c.id, c.secure),
              "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Set-Cookie: tkz=" +
                  std::string(c.hex_and_attributes) +
                  "\r\n"
                  "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n");
  }
}

// ApiReply delivers exactly once: the sent bytes, or an empty text when it was dropped unsent.
class ApiReplyPromise : public testing::Test {
 protected:
  ApiReply make() {
    return ApiReply(io_.get_executor(), [this](std::string bytes) { delivered_.push_back(bytes); });
  }
  boost::asio::io_context io_;
  std::vector<std::string> delivered_;
};

TEST_F(ApiReplyPromise, SendDeliversOnceAndFurtherSendsAreIgnored) {
  {
    ApiReply reply = make();
    reply.send("first");
    reply.send("second");
  }
  EXPECT_EQ(delivered_, std::vector<std::string>{"first"});
}

TEST_F(ApiReplyPromise, DroppedUnsentDeliversAnEmptyText) {
  { ApiReply reply = make(); }
  EXPECT_EQ(delivered_, std::vector<std::string>{""});
}

TEST_F(ApiReplyPromise, MovedReplyDeliversOnlyFromItsNewOwner) {
  {
    ApiReply first = make();
    ApiReply second = std::move(first);
    second.send_message(200, "ok");
  }
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], message_reply(200, "ok"));
}

}  // namespace
