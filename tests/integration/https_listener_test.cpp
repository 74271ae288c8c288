// The HTTPS listener against real TLS clients (curl, openssl s_client) and hostile raw sockets:
// the real executable with throw-away certificates from tests/support/make-test-certs, on free
// loopback ports.
// ctest labels: tls
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

struct ToolRun {
  int status = -1;     // the exit status, or -1 when it did not end normally
  std::string output;  // standard output and standard error together
};

// Runs a shell command with no input; every command given here ends by itself (timeout 30).
ToolRun run_tool(const std::string& command) {
  ToolRun run;
  FILE* pipe = popen(("timeout 30 " + command + " </dev/null 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// The test material, made once per test program.
class Certificates {
 public:
  Certificates() {
    const ToolRun made = run_tool(std::string(VELTRANE_SOURCE_DIR) +
                                  "/tests/support/make-test-certs " + dir_.path().string());
    ok_ = made.status == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string dir() const { return dir_.path().string(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

std::vector<std::string> tls_env(int https_port, const std::string& cert, const std::string& key) {
  return {"VELTRANE_HTTPS_PORT=" + std::to_string(https_port), "VELTRANE_TLS_CERT_FILE=" + cert,
          "VELTRANE_TLS_KEY_FILE=" + key};
}

// One server with plain HTTP and HTTPS, shared by the suite.
class HttpsListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<Certificates>();
    ASSERT_TRUE(certs_->ok());
    // The HTTPS port is picked here, not by RunningServer: a start that found it taken since
    // is made again on a new one.
    ASSERT_TRUE(start_on_free_ports([] {
      https_port_ = free_port();
      RunningServer::Options options;
      options.ready_line = "Starting HTTPS server on port";
      options.extra_env =
          tls_env(https_port_, certs_->file("server.pem"), certs_->file("server.key"));
      server_ = std::make_unique<RunningServer>(options);
      if (server_->process().output().find("Failed to create HTTPS listener") !=
          std::string::npos) {
        return Started::port_taken;
      }
      return wait_until([] { return TcpClient(https_port_).connected(); }, 20s) ? Started::yes
                                                                                : Started::no;
    })) << server_->process().output();
  }
  static void TearDownTestSuite() {
    if (server_) EXPECT_EQ(server_->stop(), 0);
    server_.reset();
    certs_.reset();
  }

  static std::string https_url(const std::string& path, const char* host = "127.0.0.1") {
    return "https://" + std::string(host) + ":" + std::to_string(https_port_) + path;
  }
  static std::string curl(const std::string& args, const std::string& ca = "ca.pem") {
    return "curl -sS -m 20 --cacert " + certs_->file(ca) + " " + args;
  }
  // Raw request bytes through openssl s_client trusting the test CA; the reply bytes alone.
  static ToolRun tls_exchange(const std::string& request_bytes) {
    const std::string request_file = (server_->dir() / "request.bin").string();
    FILE* f = std::fopen(request_file.c_str(), "wb");
    std::fwrite(request_bytes.data(), 1, request_bytes.size(), f);
    std::fclose(f);
    return run_tool("sh -c 'openssl s_client -quiet -verify_return_error -connect 127.0.0.1:" +
                    std::to_string(https_port_) + " -CAfile " + certs_->file("ca.pem") + " <" +
                    request_file + " 2>/dev/null'");
  }

  static inline std::unique_ptr<Certificates> certs_;
  static inline std::unique_ptr<RunningServer> server_;
  static inline int https_port_ = 0;
};

// The plain port's reply with the HTTPS answers' Strict-Transport-Security after its status line.
std::string with_transport_security(std::string reply) {
  reply.insert(reply.find("\r\n") + 2, "Strict-Transport-Security: max-age=31536000\r\n");
  return reply;
}

TEST_F(HttpsListener, ServesTheApiAsThePlainPortDoesWithTransportSecurity) {
  EXPECT_EQ(raw_exchange(server_->http_port(),
                         "GET /api/version HTTP/1.1\r\nHost: a\r\n"
                         "Connection: close\r\n\r\n")
                .response,
            kVersionReply);
  const ToolRun tls =
      tls_exchange("GET /api/version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(tls.output, with_transport_security(kVersionReply));
  // curl by address and by name: the certificate names both.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const ToolRun run = run_tool(curl(https_url("/api/version", host)));
    EXPECT_EQ(run.status, 0) << host << ": " << run.output;
    EXPECT_EQ(run.output, "{ \"version\":\"1.0.0\",\"message\": \"ok\" }") << host;
  }
}

TEST_F(HttpsListener, ServesTheFrontEndWithItsHeadersAndKeepAlive) {
  // Two files over one kept connection, each with the static files' guard headers.
  const ToolRun run =
      run_tool(curl("-D - -o /dev/null -o /dev/null -w 'connects=%{num_connects}\\n' " +
                    https_url("/index.html") + " " + https_url("/js/app.js")));
  ASSERT_EQ(run.status, 0) << run.output;
  std::size_t oks = 0;
  for (std::size_t at = 0; (at = run.output.find("HTTP/1.1 200 OK", at)) != std::string::npos;
       ++at) {
    ++oks;
  }
  EXPECT_EQ(oks, 2u) << run.output;
  EXPECT_NE(run.output.find("X-Frame-Options: DENY"), std::string::npos) << run.output;
  EXPECT_EQ(count_of(run.output, "Strict-Transport-Security: max-age=31536000\r\n"), 2u)
      << run.output;
  EXPECT_NE(run.output.find("connects=1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("connects=0\n"), std::string::npos) << run.output;
}

TEST_F(HttpsListener, HostileRequestsMeetThePlainPortsLimits) {
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /api/version HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /api/version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    const std::string reply = tls_exchange(c.request).output;
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_EQ(header_value(reply, "Strict-Transport-Security"), "max-age=31536000") << c.status;
  }
}

TEST_F(HttpsListener, SessionCookieIsSecureOnlyWhenSetOverHttps) {
  const std::string form = std::string("user=admin&pwd=") + kTestAdminDigest;
  const ToolRun tls = run_tool(curl("-i -d '" + form + "' " + https_url("/api/login")));
  ASSERT_EQ(tls.status, 0) << tls.output;
  EXPECT_NE(tls.output.find("; path=/; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
      << tls.output;
  // The session works over HTTPS.
  const auto at = tls.output.find("Set-Cookie: tkz=");
  ASSERT_NE(at, std::string::npos);
  const std::string id = tls.output.substr(at + 16, tls.output.find(';', at) - at - 16);
  const ToolRun whoami = run_tool(curl("-H 'Cookie: tkz=" + id + "' " + https_url("/api/whoami")));
  EXPECT_NE(whoami.output.find("admin"), std::string::npos) << whoami.output;

  const std::string plain =
      raw_exchange(server_->http_port(), post_request("/api/login", form)).response;
  EXPECT_NE(plain.find("; path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos) << plain;
}

TEST_F(HttpsListener, HttpsPageOfAnotherSchemeIsCrossSite) {
  // An http:// page of the same host name must not drive the HTTPS side's state changes.
  const ToolRun run =
      run_tool(curl("-i -H 'Origin: http://127.0.0.1:" + std::to_string(https_port_) +
                    "' -d 'user=x&pwd=y' " + https_url("/api/login")));
  EXPECT_NE(run.output.find("HTTP/1.1 403 Forbidden"), std::string::npos) << run.output;
}

TEST_F(HttpsListener, ClientsTrustingAnotherCaRefuseTheServer) {
  const ToolRun by_curl = run_tool(curl(https_url("/api/version"), "wrong-ca.pem"));
  EXPECT_EQ(by_curl.status, 60) << by_curl.output;
  const ToolRun by_openssl =
      run_tool("sh -c 'echo | openssl s_client -connect 127.0.0.1:" + std::to_string(https_port_) +
               " -verify_return_error -CAfile " + certs_->file("wrong-ca.pem") + "'");
  EXPECT_NE(by_openssl.status, 0);
  EXPECT_NE(by_openssl.output.find("certificate verify failed"), std::string::npos)
      << by_openssl.output;
}

TEST_F(HttpsListener, OnlyTls12AndLaterAreSpoken) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"tls1", false}, {"tls1_1", false}, {"tls1_2", true}, {"tls1_3", true}};
  for (const auto& c : cases) {
    // The client's own floor is lowered, so that a refusal can only be the server's.
    const ToolRun run = run_tool(
        "sh -c 'echo | openssl s_client -connect 127.0.0.1:" + std::to_string(https_port_) + " -" +
        c.version + " -cipher DEFAULT@SECLEVEL=0 -CAfile " + certs_->file("ca.pem") +
        " -verify_return_error'");
    if (c.accepted) {
      EXPECT_EQ(run.status, 0) << c.version << ": " << run.output;
      EXPECT_NE(run.output.find("Verify return code: 0 (ok)"), std::string::npos) << run.output;
    } else {
      EXPECT_NE(run.status, 0) << c.version << ": " << run.output;
      EXPECT_NE(run.output.find("alert protocol version"), std::string::npos)
          << c.version << ": " << run.output;
    }
  }
}

TEST_F(HttpsListener, PlainTextOnTheTlsPortIsRefusedWhileOthersAreServed) {
  // A TLS client mid-way (connected, nothing sent yet) and a plain-text one at the same time.
  TcpClient waiting(https_port_);
  ASSERT_TRUE(waiting.connected());
  bool closed = false;
  TcpClient plain(https_port_);
  ASSERT_TRUE(plain.send_all("GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string answer = plain.receive_until_close(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("version"), std::string::npos) << answer;

  const ToolRun run = run_tool(curl(https_url("/api/version")));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(raw_exchange(server_->http_port(),
                         "GET /api/version HTTP/1.1\r\nHost: a\r\n"
                         "Connection: close\r\n\r\n")
                .response,
            kVersionReply);
}

TEST_F(HttpsListener, HandshakeThatNeverCompletesIsDroppedAfterItsTimeoutAnIdleSessionAfter30s) {
  // A TLS client that completes its handshake and then sends nothing (openssl s_client -quiet
  // waits for the server's end whatever its input does): the request's own 30 s, not the
  // handshake's 10 s.
  const auto idle_since = std::chrono::steady_clock::now();
  ChildProcess idle({"/usr/bin/openssl", "s_client", "-quiet", "-verify_return_error", "-connect",
                     "127.0.0.1:" + std::to_string(https_port_), "-CAfile", certs_->file("ca.pem")},
                    server_->dir());
  ASSERT_TRUE(idle.wait_for_output("verify return:1")) << idle.output();
  // Clients that send nothing, or stop inside their ClientHello, hold their connection.
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(std::make_unique<TcpClient>(https_port_));
  ASSERT_TRUE(stalled.back()->connected());
  ASSERT_TRUE(stalled.back()->send_all(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  const auto opened = std::chrono::steady_clock::now();

  // Meanwhile everyone else is served.
  const ToolRun run = run_tool(curl(https_url("/api/version")));
  EXPECT_EQ(run.status, 0) << run.output;

  for (auto& client : stalled) {
    bool closed = false;
    const std::string got = client->receive_until_close(60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  }
  // Timers never fire early: the drop is the handshake timeout's, not a refusal at once.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  EXPECT_GE(idle.wait_exit(60s), 0) << idle.output();
  EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 29s);
}

// A configuration that cannot work stops start-up with one line, before anything listens.
TEST(HttpsStartUp, UnusableCertificateOrKeyStopsStartUp) {
  Certificates certs;
  ASSERT_TRUE(certs.ok());
  const std::string missing = certs.file("missing.pem");
  const std::string garbage = certs.file("garbage.pem");
  {
    FILE* f = std::fopen(garbage.c_str(), "w");
    std::fputs("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
               f);
    std::fclose(f);
  }
  const struct {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"VELTRANE_HTTPS_PORT=1"}, "https_port needs tls_cert_file and tls_key_file"},
      {tls_env(1, certs.file("server.pem"), ""), "https_port needs tls_cert_file and tls_key_file"},
      {tls_env(1, missing, certs.file("server.key")),
       "TLS: cannot read the certificate file " + missing + ": No such file or directory\n"},
      {tls_env(1, garbage, certs.file("server.key")),
       "TLS: no PEM certificate in the certificate file " + garbage},
      {tls_env(1, certs.file("server.pem"), missing),
       "TLS: cannot read the key file " + missing + ": No such file or directory\n"},
      {tls_env(1, certs.file("server.pem"), certs.dir()),
       "TLS: no unencrypted PEM private key in the key file " + certs.dir()},
      {tls_env(1, certs.file("server.pem"), certs.file("server.pem")),
       "TLS: no unencrypted PEM private key in the key file " + certs.file("server.pem")},
      {tls_env(1, certs.file("server.pem"), certs.file("other-name.key")),
       "TLS: the key file " + certs.file("other-name.key") +
           " does not belong to the certificate in " + certs.file("server.pem")},
  };
  for (const auto& c : cases) {
    RunningServer::Options options;
    options.extra_env = c.env;
    options.wait_ready = false;
    RunningServer server(options);
    EXPECT_TRUE(server.process().wait_for_output(c.line)) << server.process().output();
    EXPECT_EQ(server.process().output().find("Starting web server"), std::string::npos)
        << server.process().output();
    EXPECT_FALSE(TcpClient(server.http_port()).connected());
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST(HttpsStartUp, TakenHttpsPortStopsStartUp) {
  Certificates certs;
  ASSERT_TRUE(certs.ok());
  const int https_port = free_port();
  PortHolder holder(https_port);
  ASSERT_TRUE(holder.listening());
  RunningServer::Options options;
  options.extra_env = tls_env(https_port, certs.file("server.pem"), certs.file("server.key"));
  options.wait_ready = false;
  RunningServer server(options);
  EXPECT_TRUE(server.process().wait_for_output("Failed to create HTTPS listener\n"))
      << server.process().output();
  EXPECT_EQ(server.process().output().find("Starting web server"), std::string::npos);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
