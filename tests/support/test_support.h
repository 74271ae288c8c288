// Shared test helpers: free loopback ports, temporary folders, the real executable as a child
// process with its output captured, and a raw TCP client for byte-exact HTTP exchanges.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take it before the
// program it is meant for binds it: start such a program with start_on_free_ports.
int free_port();

// How one start on newly picked ports went.
enum class Started { yes, port_taken, no };
// Calls start() (which picks its ports with free_port and starts its program) until it reports
// anything but Started::port_taken, at most five times; true once it reported Started::yes.
bool start_on_free_ports(const std::function<Started()>& start);
// Whether the hub's output says that one of its listeners could not bind its port (the web
// server's, the MQTT broker's).
bool hub_port_taken(const std::string& output);

// A socket listening on 127.0.0.1:port for as long as it lives, to make that port taken.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How long a test waits for a backlog of messages to arrive: long under the sanitizers.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kBacklogTimeout = std::chrono::seconds(600);
#else
inline constexpr auto kBacklogTimeout = std::chrono::seconds(120);
#endif

// Waits until condition() holds, checking every 20 ms; false once timeout has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// How the events a test expected arrived, from copies (each event's number -> the copies of it
// that came): the missing ones (the first of them named in missing_list, for a message), the
// copies beyond the first, and the most copies of one event. The expected events are the listed
// ones, or 0 .. events - 1.
struct Delivery {
  int missing = 0;
  int duplicates = 0;
  int most = 0;
  std::string missing_list;
};
Delivery delivery_of(const std::vector<int>& expected, const std::map<int, int>& copies);
Delivery delivery_of(int events, const std::map<int, int>& copies);

// How often part occurs in text (printed lines, for once-per-episode checks).
std::size_t count_of(const std::string& text, const std::string& part);

// Copies the build's front end (runtime/www) into dir/www.
void copy_www(const std::filesystem::path& dir);
// Copies the executable and the front end into dir, the layout of an installed service (which
// looks for data.db and www beside its executable); the copied executable's path.
std::filesystem::path install_runtime(const std::filesystem::path& dir);

// A child process with its standard input kept open as a pipe and its standard output and
// standard error collected in the background. extra_env entries are "NAME=value" to set, or
// "NAME" alone to remove that variable from the inherited environment.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;  // everything printed so far
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
  void write_stdin(const std::string& text);
  void close_stdin();
  void send_signal(int signal);
  // Waits for the child to end; its exit status (0..255), or -1 when it was still running at
  // the timeout or ended by a signal.
  int wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int output_fd_ = -1;
  int exit_status_ = -2;
  std::thread reader_;
  mutable std::mutex output_mutex_;
  std::string output_;
};

// How the hub started as process went, for start_on_free_ports: yes once its output holds
// ready_line; port_taken (the process stopped with a console line first) when it said that one
// of its ports was taken; no when it ended otherwise or the timeout passed.
Started started_by(ChildProcess& process, const std::string& ready_line,
                   std::chrono::milliseconds timeout = 30s);

// The first administrator's digest a RunningServer starts with (the MD5 of "test-admin"), so
// that tests sign in with full rights; the build's default ("admin") would allow nothing but a
// password change. A test that wants the default passes "VELTRANE_FIRST_ADMIN_DIGEST" (alone,
// which removes the variable) in extra_env.
inline constexpr const char* kTestAdminDigest = "ee919014da8b887667d38ff3eb0019bd";
// The build's default digest, the MD5 of "admin".
inline constexpr const char* kDefaultAdminDigest = "21232f297a57a5a743894a0e4a801fc3";

// The line the web server prints once it listens.
inline constexpr const char* kWebServerStartedLine = "Starting web server on port";

// The real executable in console mode in its own temporary folder (with www/ copied from the
// build's runtime folder), on free ports. Ready once the web server line has been printed.
class RunningServer {
 public:
  struct Options {
    std::vector<std::string> extra_args;
    std::vector<std::string> extra_env;
    bool copy_www = true;
    bool wait_ready = true;
    // The output line that means ready; HTTP-only tests wait for the web server's line alone.
    std::string ready_line = "MQTT broker started on";
    int mqtt_port = 0;       // 0: a free port is chosen
    int http_port = 0;       // 0: a free port is chosen
    std::string executable;  // empty: the build's
    // Runs in this folder (kept, with its data.db, after the server ends) instead of its own
    // temporary one: a second server there is the first one restarted.
    std::filesystem::path run_dir;
  };
  RunningServer();
  explicit RunningServer(Options options);
  ~RunningServer();  // stops the server as console input would

  int http_port() const { return http_port_; }
  int mqtt_port() const { return mqtt_port_; }
  const std::filesystem::path& dir() const { return run_dir_; }
  ChildProcess& process() { return *process_; }
  // Ends the server with console input; returns its exit status.
  int stop();
  // Ends the server at once (SIGKILL), as a crash or a power cut would.
  void kill();

 private:
  TempDir dir_;
  std::filesystem::path run_dir_;
  int http_port_;
  int mqtt_port_;
  std::unique_ptr<ChildProcess> process_;
  bool stopped_ = false;
};

// The output of a shell command.
std::string shell_output(const std::string& command);
// The bytes a text of hex digits stands for (mosquitto_sub's %x), two digits a byte.
std::string from_hex(const std::string& hex);
// The port of the hub's own door: the port on 127.0.0.1 the server's process listens on beside
// the ports it was given (found by its process id with ss), or empty.
std::string hub_door_port(RunningServer& server);
// Resets the hub publisher's connection to its broker (its socket to the door), as a broken
// network would; false when there was none to reset.
bool cut_hub_publisher(RunningServer& server);

// A socket connected to 127.0.0.1:port with TCP_NODELAY set, or -1. With source (another
// loopback address such as "127.0.0.2") the connection comes from there, to act as another host.
int connect_loopback(int port, const char* source = nullptr);

// Sends request bytes to 127.0.0.1:port and reads until the server closes the connection or the
// timeout passes. closed_by_server tells which.
struct RawExchange {
  std::string response;
  bool closed_by_server = false;
};
RawExchange raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = 10s);
// The same from the loopback address source ("127.0.0.2").
RawExchange raw_exchange_from(const char* source, int port, const std::string& request,
                              std::chrono::milliseconds timeout = 10s);

// A connected TCP socket to 127.0.0.1:port, closed on destruction; for tests that send in
// pieces or hold connections open.
class TcpClient {
 public:
  explicit TcpClient(int port, const char* source = nullptr);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send_all(const std::string& bytes);
  // Reads up to `max` bytes arriving within timeout; empty on timeout or close.
  std::string receive(std::chrono::milliseconds timeout = 5s, std::size_t max = 65536);
  // Reads until the peer closes or timeout; closed tells which.
  std::string receive_until_close(std::chrono::milliseconds timeout, bool* closed);
  // Reads exactly n bytes or fewer on timeout/close.
  std::string receive_exact(std::size_t n, std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
};

// The body of a chunked HTTP response (header block stripped, chunks joined); empty on a
// malformed response.
std::string chunked_body(const std::string& response);

// The status line of a response, without its CRLF.
std::string status_line(const std::string& response);
// The value of the first header field of that exact name in a response head; "" when absent.
std::string header_value(const std::string& response, const std::string& name);
// Everything after the response head.
std::string body_of(const std::string& response);

// The whole /api/version reply, byte for byte.
inline constexpr const char* kVersionReply =
    "HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n"
    "25\r\n{ \"version\":\"1.0.0\",\"message\": \"ok\" }\r\n0\r\n\r\n";

// A form-urlencoded HTTP/1.1 POST with Connection: close.
std::string post_request(const std::string& path, const std::string& body,
                         const std::string& extra_headers = "");

}  // namespace testing_support

namespace testing_support {

// The exact bytes of an API message reply: "HTTP/1.1 <status line>", the fixed headers, one
// chunk holding { "message": "<text>" }, the last chunk.
std::string api_message_bytes(const std::string& status_line, const std::string& text);

// Logs in over /api/login; the session id from the Set-Cookie line (lowercase hex), or empty
// when the login was refused.
std::string login_session(int port, const std::string& user, const std::string& pwd,
                          const std::string& extra_headers = "");

}  // namespace testing_support
