// Shared test helpers: ports, folders, child processes, raw sockets.
#include "tests/support/test_support.h"

#include <algorithm>
#include <numeric>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

int free_port() {
  // Asked of all interfaces, where the servers listen: a port that some socket holds on any
  // address (a client's connection still in TIME_WAIT included) is not handed out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closing frees the port again, so the caller's server can still lose it to another process
  // before binding; the start helpers below retry for that case.
  close(fd);
  return ntohs(addr.sin_port);
}

// For each expected number: it counts as missing when absent from copies; otherwise copies beyond
// the first add to duplicates, and most keeps the highest count. Numbers in copies that are not
// expected are ignored. Example: expected {0,1,2}, copies {0:1, 2:3} gives missing 1 with list "1
// ", duplicates 2, most 3.
Delivery delivery_of(const std::vector<int>& expected, const std::map<int, int>& copies) {
  Delivery d;
  for (const int n : expected) {
    const auto found = copies.find(n);
    if (found == copies.end()) {
      ++d.missing;
      // Names are appended until the list reaches 200 characters, so the last one can take it
      // slightly past that.
      if (d.missing_list.size() < 200) d.missing_list += std::to_string(n) + " ";
      continue;
    }
    d.duplicates += found->second - 1;
    d.most = std::max(d.most, found->second);
  }
  return d;
}

// Expects 0 to events-1. A negative events count gives an empty list, so nothing is counted.
Delivery delivery_of(int events, const std::map<int, int>& copies) {
  std::vector<int> expected(static_cast<std::size_t>(std::max(events, 0)));
  std::iota(expected.begin(), expected.end(), 0);
  return delivery_of(expected, copies);
}

// Retries only while start reports port_taken, up to 5 calls in all; five port_taken results give
// false. start must pick new ports itself on each call.
bool start_on_free_ports(const std::function<Started()>& start) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Started started = start();
    if (started != Started::port_taken) return started == Started::yes;
  }
  return false;
}

// Matched by text in the server's output when one of its listeners could not be bound.
bool hub_port_taken(const std::string& output) {
  return output.find("Failed to create listener") != std::string::npos ||
         output.find("MQTT mg_bind(") != std::string::npos;
}

// The socket is bound and listens with backlog 4, so the kernel accepts connections to the port
// but nothing serves them. listening_ is false if any step failed; the descriptor is still closed
// in the destructor.
PortHolder::PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               listen(fd_, 4) == 0;
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

// A random name that already exists makes create_directory return false, and another name is
// tried, up to 100 times.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("veltrane-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("TempDir: cannot create a folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

// Overlapping matches count, since the search resumes one past each hit: "aa" in "aaa" gives 2. An
// empty part matches at every position, giving text.size()+1.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Checks every 20 ms, plus one last check after the deadline, so a zero timeout still checks once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

void copy_www(const fs::path& dir) {
  fs::copy(fs::path(VELTRANE_BINARY_DIR) / "runtime" / "www", dir / "www",
           fs::copy_options::recursive);
}

// The executable is copied under its own file name next to a copy of www; the returned path is
// that copy.
fs::path install_runtime(const fs::path& dir) {
  const fs::path executable = dir / fs::path(VELTRANE_EXECUTABLE).filename();
  fs::copy_file(VELTRANE_EXECUTABLE, executable);
  copy_www(dir);
  return executable;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& working_dir,
                           const std::vector<std::string>& extra_env) {
  // Writing to the input of a child that has ended must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of other programs this test process starts. dup2 in the
  // child makes descriptors 0, 1 and 2 without that flag, so they survive execv.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("ChildProcess: pipe failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    // An ignored SIGPIPE would stay ignored across execv, so the child restores the default.
    signal(SIGPIPE, SIG_DFL);
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    // Standard output and standard error share one pipe, so output() holds both, interleaved.
    dup2(out_pipe[1], STDERR_FILENO);
    // Exit codes 126 for a failed chdir and 127 for a failed execv reach the parent through
    // wait_exit.
    if (chdir(working_dir.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, so each assignment is copied with strdup. Assignments
    // are applied in order, so a later one for the same name wins.
    for (const auto& assignment : extra_env) putenv(strdup(assignment.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH: argv[0] must be a path to the executable.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends so the reader sees end of file once the child's side of the
  // output pipe is closed.
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  output_fd_ = out_pipe[0];
  // Collects everything the child writes until end of file or a read error, retrying on EINTR.
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(output_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(output_mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  // A child still running is killed and reaped, with up to 5 s to exit, before the reader is
  // joined.
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  close_stdin();
  if (reader_.joinable()) reader_.join();
  // The descriptor is closed only after the join, since the reader thread reads from it until
  // then.
  if (output_fd_ >= 0) close(output_fd_);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(output_mutex_);
  return output_;
}

bool ChildProcess::wait_for_output(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

void ChildProcess::write_stdin(const std::string& text) {
  if (stdin_fd_ >= 0) {
    // A single write whose result is ignored; it does nothing once close_stdin has run.
    [[maybe_unused]] auto n = write(stdin_fd_, text.data(), text.size());
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::send_signal(int signal) {
  // -2 marks a child not yet reaped. Once it is reaped its pid may belong to another process, so
  // no signal is sent then.
  if (exit_status_ == -2) kill(pid_, signal);
}

// Reaps without blocking. A normal exit stores its status; death by signal stores -1. A waitpid
// error returns false but leaves the child marked unreaped.
bool ChildProcess::running() {
  if (exit_status_ != -2) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return r == 0;
}

// Returns the exit status; -1 for death by signal, or when the child is still running after
// timeout.
int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return exit_status_ == -2 ? -1 : exit_status_;
}

// Waits for the ready line, port-taken text or the process's exit. On port-taken, a newline on
// standard input (the stop request also sent by RunningServer::stop) ends the server, which is
// reaped before the caller retries.
Started started_by(ChildProcess& process, const std::string& ready_line,
                   std::chrono::milliseconds timeout) {
  wait_until(
      [&] {
        const std::string out = process.output();
        return out.find(ready_line) != std::string::npos || hub_port_taken(out) ||
               !process.running();
      },
      timeout);
  const std::string out = process.output();
  if (hub_port_taken(out)) {
    process.write_stdin("\n");
    process.wait_exit(10s);
    return Started::port_taken;
  }
  return out.find(ready_line) != std::string::npos ? Started::yes : Started::no;
}

RunningServer::RunningServer() : RunningServer(Options{}) {}

// Ports given as 0 in options are picked with free_port.
RunningServer::RunningServer(Options options)
    : run_dir_(options.run_dir.empty() ? dir_.path() : options.run_dir),
      http_port_(options.http_port != 0 ? options.http_port : free_port()),
      mqtt_port_(options.mqtt_port != 0 ? options.mqtt_port : free_port()) {
  // www is copied only when absent, so a run_dir the caller prepared is kept as it is.
  if (options.copy_www && !std::filesystem::exists(run_dir_ / "www")) copy_www(run_dir_);
  const std::string executable =
      options.executable.empty() ? std::string(VELTRANE_EXECUTABLE) : options.executable;
  // Positions are fixed: argv[3] is the HTTP port and argv[5] the MQTT port, rewritten on a retry.
  std::vector<std::string> argv = {
      executable, "-d", "-h", std::to_string(http_port_), "-m", std::to_string(mqtt_port_)};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // extra_env comes after the digest, so an assignment of the same variable there wins in the
  // child.
  std::vector<std::string> env = {std::string("VELTRANE_FIRST_ADMIN_DIGEST=") + kTestAdminDigest};
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  // A port picked free may be taken by another process before the server binds it: then the
  // server ends at once, and it is started again on new ports (only on ports it picked itself).
  for (int attempt = 0;; ++attempt) {
    process_ = std::make_unique<ChildProcess>(argv, run_dir_, env);
    // Without wait_ready the process is returned as started, with no check and no retry.
    if (!options.wait_ready) return;
    // Start blocks 2 s for the web server's survival check, then for the broker.
    wait_until(
        [&] {
          const auto out = process_->output();
          return out.find(options.ready_line) != std::string::npos ||
                 out.find("failed") != std::string::npos ||
                 out.find("Failed to create") != std::string::npos || !process_->running();
        },
        30s);
    const std::string out = process_->output();
    const bool port_taken = hub_port_taken(out);
    // A retry is allowed only when every port came from free_port; ports fixed by options or by -h
    // or -m in extra_args are kept as the caller asked.
    const bool own_ports = options.http_port == 0 && options.mqtt_port == 0 &&
                           std::find(options.extra_args.begin(), options.extra_args.end(), "-h") ==
                               options.extra_args.end() &&
                           std::find(options.extra_args.begin(), options.extra_args.end(), "-m") ==
                               options.extra_args.end();
    // Retries after attempts 0 to 4, so at most 6 processes are started.
    if (port_taken && own_ports && attempt < 5) {
      // The old process is reaped first; assigning a new ChildProcess below destroys it, which
      // would kill it if it still ran.
      process_->wait_exit(10s);
      http_port_ = free_port();
      mqtt_port_ = free_port();
      argv[3] = std::to_string(http_port_);
      argv[5] = std::to_string(mqtt_port_);
      continue;
    }
    // Waits up to 10 s for the HTTP port to accept a connection; the constructor returns even if
    // it never does.
    wait_until([&] { return TcpClient(http_port_).connected(); }, 10s);
    return;
  }
}

RunningServer::~RunningServer() {
  // stop() ends the server first (it only collects the status if already stopped), so reports it
  // prints on exit can be in its output.
  stop();
  // A sanitizer report from the server fails whichever test ran it, whatever else it checked.
  static const char* const kReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:"};
  const std::string out = process_->output();
  for (const char* report : kReports) {
    if (out.find(report) != std::string::npos) {
      ADD_FAILURE() << "the server printed a sanitizer report:\n" << out;
      break;
    }
  }
}

void RunningServer::kill() {
  // stopped_ makes a later stop() only collect the status instead of sending the stop request.
  stopped_ = true;
  process_->send_signal(SIGKILL);
  process_->wait_exit(10s);
}

// A newline on standard input is the stop request; a second call waits 0 ms and returns the status
// already kept.
int RunningServer::stop() {
  if (stopped_) return process_->wait_exit(0ms);
  stopped_ = true;
  process_->write_stdin("\n");
  return process_->wait_exit(30s);
}

int connect_loopback(int port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A source address is bound before connecting, so the connection comes from that local address;
  // a bad address or failed bind gives -1.
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // TCP_NODELAY makes small writes go out at once instead of being held for coalescing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

namespace {

// Reads once with a deadline: >0 bytes read, 0 closed, -1 timeout or error.
ssize_t read_with_deadline(int fd, char* buffer, std::size_t size,
                           std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries never extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;  // a reset counts as closed
    return n;
  }
}

}  // namespace

RawExchange raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  return raw_exchange_from(nullptr, port, request, timeout);
}

// When no connection is made the result is returned as default-built. The response is read until
// the server closes or the timeout; closed_by_server tells the two apart.
RawExchange raw_exchange_from(const char* source, int port, const std::string& request,
                              std::chrono::milliseconds timeout) {
  TcpClient client(port, source);
  RawExchange result;
  if (!client.connected()) return result;
  client.send_all(request);
  result.response = client.receive_until_close(timeout, &result.closed_by_server);
  return result;
}

TcpClient::TcpClient(int port, const char* source) : fd_(connect_loopback(port, source)) {}

TcpClient::~TcpClient() {
  if (fd_ >= 0) close(fd_);
}

// Loops over partial sends; false on an error or a zero send. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
bool TcpClient::send_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One read of up to max bytes; a timeout, a close and an error all give an empty string.
std::string TcpClient::receive(std::chrono::milliseconds timeout, std::size_t max) {
  std::string out(max, '\0');
  const ssize_t n =
      read_with_deadline(fd_, out.data(), max, std::chrono::steady_clock::now() + timeout);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Collects until the peer closes (*closed true) or the deadline passes or a read fails (*closed
// false); closed may be null.
std::string TcpClient::receive_until_close(std::chrono::milliseconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read_with_deadline(fd_, buffer, sizeof buffer, deadline);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (closed) *closed = n == 0;
    return out;
  }
}

// Never reads past n bytes, so later data stays in the socket; a close or the deadline returns
// fewer.
std::string TcpClient::receive_exact(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[8192];
  while (out.size() < n) {
    const ssize_t r =
        read_with_deadline(fd_, buffer, std::min(sizeof buffer, n - out.size()), deadline);
    if (r <= 0) break;
    out.append(buffer, static_cast<std::size_t>(r));
  }
  return out;
}

// Decodes a chunked body after the header block. Sizes are hex; strtoul stops at ';', so chunk
// extensions are ignored. Example: "5\r\nhello\r\n0\r\n\r\n" gives "hello". A size line that is
// not hex reads as 0 and ends the body there.
std::string chunked_body(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  if (pos == std::string::npos) return {};
  pos += 4;
  std::string body;
  for (;;) {
    const auto line_end = response.find("\r\n", pos);
    if (line_end == std::string::npos) return {};
    const auto size = std::strtoul(response.substr(pos, line_end - pos).c_str(), nullptr, 16);
    pos = line_end + 2;
    if (size == 0) return body;
    // Each chunk's data and its trailing CRLF must be present, or the whole result is empty.
    if (pos + size + 2 > response.size()) return {};
    body += response.substr(pos, size);
    pos += size + 2;
  }
}

std::string status_line(const std::string& response) {
  // With no CRLF the whole response is returned.
  return response.substr(0, response.find("\r\n"));
}

// Only the header block is searched. The name matches case-sensitively, with exactly ": " after
// it; the leading CRLF in the key anchors it at the start of a header line. A missing header gives
// "".
std::string header_value(const std::string& response, const std::string& name) {
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Connection: close lets raw_exchange read until the server closes. Each extra header must end in
// CRLF, as they go in before Content-Type.
std::string post_request(const std::string& path, const std::string& body,
                         const std::string& extra_headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace testing_support

namespace testing_support {

// Builds the bytes of a JSON reply sent as one chunk plus the terminating zero chunk. The size is
// uppercase hex, so a 26-byte body gives "1A". text is inserted without JSON escaping.
std::string api_message_bytes(const std::string& status_line, const std::string& text) {
  const std::string body = "{ \"message\": \"" + text + "\" }";
  char size[16];
  std::snprintf(size, sizeof size, "%zX", body.size());
  return "HTTP/1.1 " + status_line +
         "\r\ncontent-type:application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
         "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n" +
         size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// user and pwd go into the form as given, without URL encoding.
std::string login_session(int port, const std::string& user, const std::string& pwd,
                          const std::string& extra_headers) {
  const std::string response =
      raw_exchange(port, post_request("/api/login", "user=" + user + "&pwd=" + pwd, extra_headers))
          .response;
  // Returns the tkz cookie's value up to its ';'; empty when the reply sets no such cookie. The
  // header name matches case-sensitively.
  const std::string marker = "\r\nSet-Cookie: tkz=";
  const auto at = response.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return response.substr(start, response.find(';', start) - start);
}

// Decodes two hex digits per byte; an odd final digit is dropped, and stoi throws on a non-hex
// pair.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Runs command through the shell and returns only its standard output; empty if popen fails.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

std::string hub_door_port(RunningServer& server) {
  // The trailing comma keeps pid 12 from matching pid=123.
  const std::string pid = "pid=" + std::to_string(server.process().pid()) + ",";
  const std::string listening = shell_output("ss -Htlnp src 127.0.0.1 2>/dev/null");
  std::size_t line = 0;
  while (line < listening.size()) {
    const std::size_t end = std::min(listening.find('\n', line), listening.size());
    const std::string text = listening.substr(line, end - line);
    line = end + 1;
    const std::size_t at = text.find("127.0.0.1:");
    if (at == std::string::npos || text.find(pid) == std::string::npos) continue;
    const std::string port = text.substr(at + 10, text.find_first_of(" \t", at) - at - 10);
    if (port != std::to_string(server.http_port()) && port != std::to_string(server.mqtt_port())) {
      return port;
    }
  }
  return {};
}

// Returns false when the server has no such port or no connection to it is established at that
// moment. Otherwise ss -K destroys those connections; true reports that one existed, since the
// kill's own result is not checked.
bool cut_hub_publisher(RunningServer& server) {
  const std::string door = hub_door_port(server);
  if (door.empty()) return false;
  const std::string filter = "dst 127.0.0.1 dport = :" + door;
  if (shell_output("ss -Htn state established " + filter + " 2>/dev/null").empty()) return false;
  shell_output("ss -K " + filter + " >/dev/null 2>&1");
  return true;
}

}  // namespace testing_support
