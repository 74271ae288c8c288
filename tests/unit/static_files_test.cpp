// Static files: the path mapping with its traversal table, MIME types, and the answers of
// serve_static over a real folder (index, no listing, links out of the root, methods).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <type_traits>
#include <variant>
#include <string>

#include "tests/support/test_support.h"
#include "web/static_files.h"

using namespace veltrane;

namespace {

namespace fs = std::filesystem;

// One row of the mapping table: a request target exactly as it arrives, and the path relative to
// the document root that map_static_path must return for it.
struct PathCase {
  const char* uri_path;
  std::optional<std::string> mapped;  // nullopt: refused
};

// The rows show that the mapping percent-decodes once, drops empty and "." segments, and keeps all
// other bytes as they are. It refuses the whole path once a ".." segment appears after decoding,
// even where it would stay inside the root, as "/js/../index.html" does. Backslashes (plain or
// encoded), a NUL byte, a malformed escape and any target that does not start with "/" are refused
// as well. "/" maps to the empty path, the root itself.
const PathCase kPathCases[] = {
    {"/", ""},
    {"/index.html", "index.html"},
    {"/js/app.js", "js/app.js"},
    {"//js//app.js", "js/app.js"},
    {"/./js/./app.js", "js/app.js"},
    {"/%2e/app.js", "app.js"},
    {"/caf%C3%A9.html", "caf\xC3\xA9.html"},
    {"/\xE2\x80\xAE.txt", "\xE2\x80\xAE.txt"},
    {"/a+b.txt", "a+b.txt"},
    {"/...", "..."},
    {"/..a", "..a"},
    // Double encoding stays a literal name inside the root.
    {"/%252e%252e/secret.txt", "%2e%2e/secret.txt"},
    {"/%252E%252E%252Fsecret.txt", "%2E%2E%2Fsecret.txt"},
    // Overlong UTF-8 dots are just bytes to the file system.
    {"/%c0%ae%c0%ae/secret.txt", "\xc0\xae\xc0\xae/secret.txt"},
    // Traversal in every spelling is refused.
    {"/..", std::nullopt},
    {"/../secret.txt", std::nullopt},
    {"/js/../../secret.txt", std::nullopt},
    {"/js/../index.html", std::nullopt},
    {"/%2e%2e/secret.txt", std::nullopt},
    {"/%2E%2E/secret.txt", std::nullopt},
    {"/.%2e/secret.txt", std::nullopt},
    {"/%2e./secret.txt", std::nullopt},
    {"/..%2fsecret.txt", std::nullopt},
    {"/..%2Fsecret.txt", std::nullopt},
    {"/js%2f..%2f..%2fsecret.txt", std::nullopt},
    {"/%2F..%2Fsecret.txt", std::nullopt},
    {"//../secret.txt", std::nullopt},
    {"/./../secret.txt", std::nullopt},
    {"/..\\secret.txt", std::nullopt},
    {"/js\\..\\..\\secret.txt", std::nullopt},
    {"/..%5csecret.txt", std::nullopt},
    {"/..%5Csecret.txt", std::nullopt},
    {"/a%5Cb", std::nullopt},
    {"/index.html%00.png", std::nullopt},
    {"/%00", std::nullopt},
    {"/%", std::nullopt},
    {"/%2", std::nullopt},
    {"/%zz", std::nullopt},
    // Not an absolute path.
    {"", std::nullopt},
    {"secret.txt", std::nullopt},
    {"../secret.txt", std::nullopt},
    {"http://127.0.0.1/secret.txt", std::nullopt},
    {"*", std::nullopt},
};

class StaticPathTest : public testing::TestWithParam<PathCase> {};

// Whole optionals are compared, so a refused row also fails if a path comes back, and a mapped row
// fails on nullopt; the streamed uri_path names the failing row.
TEST_P(StaticPathTest, MapsInsideTheRootOrRefuses) {
  EXPECT_EQ(map_static_path(GetParam().uri_path), GetParam().mapped) << GetParam().uri_path;
}

// Traversal is only the prefix of the generated test names; each row of kPathCases runs and fails
// as a test of its own.
INSTANTIATE_TEST_SUITE_P(Traversal, StaticPathTest, testing::ValuesIn(kPathCases));

// The cases cover zero, leap days, the last second of a year, a negative count and a far later
// year. Each is expected in one fixed layout: day name, day, month, year, time, and GMT.
TEST(HttpDate, FixedFormatInGmt) {
  const struct {
    long long seconds;  // since 1970-01-01T00:00:00Z
    const char* date;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    // The count becomes a sys_seconds time point, so http_date receives UTC time with no time zone
    // applied.
    EXPECT_EQ(http_date(std::chrono::sys_seconds(std::chrono::seconds(c.seconds))), c.date)
        << c.seconds;
  }
}

// The extension is matched without regard to case (INDEX.HTML). Only the last extension counts, so
// archive.tar.gz falls to application/octet-stream, as does a name without one even when its
// folder name holds a dot. Only the text types carry a utf-8 charset.
TEST(MimeTypes, ByExtension) {
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.file), c.type) << c.file;
}

// A document root with a sub folder, a folder without an index, and links that lead out.
class ServeStaticTest : public testing::Test {
 protected:
  // Two things lie beside www, not inside it: secret.txt and outside/index.html. They can be
  // reached from the root only through the link.txt and outdir symbolic links.
  void SetUp() override {
    root_ = dir_.path() / "www";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    write(root_ / "index.html", "<p>home</p>");
    write(root_ / "docs" / "index.html", "<p>docs</p>");
    write(root_ / "empty" / "notes.txt", "hidden listing");
    write(dir_.path() / "secret.txt", "SECRET");
    fs::create_directories(dir_.path() / "outside");
    write(dir_.path() / "outside" / "index.html", "SECRET");
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "link.txt");
    fs::create_directory_symlink(dir_.path() / "outside", root_ / "outdir");
    options_.document_root = root_.string();
  }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  struct Answer {
    unsigned status;
    std::string head;  // status line and header fields
    std::string body;
  };

  Answer get(const std::string& target, http::verb method = http::verb::get) {
    http::request<http::string_body> req{method, target, 11};
    const StaticReply reply = serve_static(options_, req);
    return std::visit(
        [](const auto& res) {
          Answer a{res.result_int(), {}, {}};
          std::ostringstream head;
          head << res.base();
          a.head = head.str();
          // Any other response type in the variant leaves body empty.
          if constexpr (std::is_same_v<std::decay_t<decltype(res)>,
                                       http::response<http::string_body>>) {
            a.body = res.body();
          } else if constexpr (std::is_same_v<std::decay_t<decltype(res)>,
                                              http::response<http::file_body>>) {
            a.body = "<file of " + std::to_string(res.body().size()) + " bytes>";
          }
          return a;
        },
        reply);
  }

  testing_support::TempDir dir_;
  fs::path root_;
  ServeOptions options_;
};

TEST_F(ServeStaticTest, RootAndFolderServeTheirIndex) {
  EXPECT_EQ(get("/").status, 200u);
  EXPECT_EQ(get("/").body, "<file of 11 bytes>");
  EXPECT_EQ(get("/docs/").status, 200u);
  // "/docs" names a folder without its trailing slash, so the answer is a 301 to "/docs/" that
  // keeps the query string.
  const Answer redirect = get("/docs?x=1");
  EXPECT_EQ(redirect.status, 301u);
  EXPECT_NE(redirect.head.find("Location: /docs/?x=1\r\n"), std::string::npos);
}

TEST_F(ServeStaticTest, FolderWithoutIndexIsNotListed) {
  // The body is checked for the name of the one file in the folder, so a 404 that listed the
  // contents would still fail.
  const Answer a = get("/empty/");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body.find("notes"), std::string::npos);
}

// Each link leads out of the root, and each is answered 404 as if missing: the file link, the
// linked folder, and a file below it.
TEST_F(ServeStaticTest, LinksLeadingOutOfTheRootAreNotFollowed) {
  EXPECT_EQ(get("/link.txt").status, 404u);
  EXPECT_EQ(get("/outdir/").status, 404u);
  EXPECT_EQ(get("/outdir/index.html").status, 404u);
}

TEST_F(ServeStaticTest, MissingFileIsNotFoundWhateverTheMethod) {
  EXPECT_EQ(get("/nope.html").status, 404u);
  // An unknown path under any method is 404 rather than 405. A target the mapping refuses is
  // answered 404 too, not with a separate error.
  EXPECT_EQ(get("/api/unknown", http::verb::post).status, 404u);
  EXPECT_EQ(get("/../secret.txt").status, 404u);
}

TEST_F(ServeStaticTest, OtherMethodsOnAFileAreRefused) {
  // 405 comes only for a file that exists, and its Allow field names the two methods served.
  const Answer a = get("/index.html", http::verb::post);
  EXPECT_EQ(a.status, 405u);
  EXPECT_NE(a.head.find("Allow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
