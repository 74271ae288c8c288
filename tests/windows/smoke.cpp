// Smoke program for the Windows cross build: each third-party library the executable links does
// one real thing under Windows (or Wine). Prints one line per library and "smoke: ok" when all
// passed; exits non-zero at the first failure.
#include <utility>  // before Asio: Boost 1.74's Asio needs it

#include <boost/asio.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sqlite3.h>
#if VELTRANE_HAVE_PAHO
#include <MQTTAsync.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A listener on 127.0.0.1 accepts one connection from a client in the same event loop.
bool check_asio() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket accepted(io);
  tcp::socket client(io);
  bool was_accepted = false;
  bool was_connected = false;
  acceptor.async_accept(accepted, [&](boost::system::error_code ec) { was_accepted = !ec; });
  client.async_connect(acceptor.local_endpoint(),
                       [&](boost::system::error_code ec) { was_connected = !ec; });
  io.run_for(std::chrono::seconds(20));
  std::printf("asio: listener on port %u, accepted %d, connected %d\n",
              static_cast<unsigned>(acceptor.local_endpoint().port()), was_accepted, was_connected);
  return was_accepted && was_connected;
}

// A file database: a table created, a row written and read back.
bool check_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::printf("sqlite: cannot open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return false;
  }
  char* error = nullptr;
  int rows = -1;
  const int rc = sqlite3_exec(
      db,
      "CREATE TABLE IF NOT EXISTS smoke(id INTEGER PRIMARY KEY, name TEXT);"
      "INSERT INTO smoke(name) VALUES('one');"
      "SELECT count(*) FROM smoke;",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &rows, &error);
  std::printf("sqlite: %s, %s, rows %d\n", sqlite3_libversion(), path.c_str(), rows);
  if (rc != SQLITE_OK) std::printf("sqlite: %s\n", error);
  sqlite3_free(error);
  sqlite3_close(db);
  return rc == SQLITE_OK && rows >= 1;
}

// A password digest made and verified.
bool check_sodium() {
  if (sodium_init() < 0) {
    std::printf("sodium: init failed\n");
    return false;
  }
  char digest[crypto_pwhash_STRBYTES];
  const char password[] = "correct horse";
  if (crypto_pwhash_str(digest, password, std::strlen(password),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    std::printf("sodium: crypto_pwhash_str failed\n");
    return false;
  }
  const bool verified = crypto_pwhash_str_verify(digest, password, std::strlen(password)) == 0;
  std::printf("sodium: %s, digest %.16s..., verified %d\n", sodium_version_string(), digest,
              verified);
  return verified;
}

// A TLS client context made with the default certificate settings.
bool check_openssl() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const bool made = context != nullptr && SSL_CTX_set_default_verify_paths(context) == 1;
  std::printf("openssl: %s, TLS context %d\n", OpenSSL_version(OPENSSL_VERSION), made);
  SSL_CTX_free(context);
  return made;
}

// A client handle made and destroyed (no broker needed).
bool check_mqtt() {
#if VELTRANE_HAVE_PAHO
  MQTTAsync client = nullptr;
  const int rc = MQTTAsync_create(&client, "tcp://127.0.0.1:1883", "smoke",
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  const char* version = "?";
  for (MQTTAsync_nameValue* info = MQTTAsync_getVersionInfo(); info && info->name; ++info) {
    if (std::strcmp(info->name, "Version") == 0) version = info->value;
  }
  std::printf("mqtt: library %s, MQTTAsync_create %d\n", version, rc);
  if (client != nullptr) MQTTAsync_destroy(&client);
  return rc == MQTTASYNC_SUCCESS;
#else
  std::printf("mqtt: not in this build\n");
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string db_path = argc > 1 ? argv[1] : "smoke.db";
  const bool ok = check_asio() && check_sqlite(db_path) && check_sodium() && check_openssl() &&
                  check_mqtt();
  std::printf("smoke: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
