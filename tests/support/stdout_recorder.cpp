// StdoutRecorder: standard output redirected into a pipe drained by a reader thread.
#include "tests/support/stdout_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testing_support {

// Stdio's buffer is flushed first so text printed before recording still reaches the real output.
// The pipe's write end then takes over descriptor 1, and the original descriptor is kept in
// saved_stdout_ for pass-through and for restoring.
StdoutRecorder::StdoutRecorder() {
  std::fflush(stdout);
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("StdoutRecorder: pipe failed");
  saved_stdout_ = dup(STDOUT_FILENO);
  dup2(pipe_ends[1], STDOUT_FILENO);
  // Descriptor 1 is now the only write end, so restoring it in the destructor gives the reader end
  // of file.
  close(pipe_ends[1]);
  read_end_ = pipe_ends[0];
  reader_ = std::thread(&StdoutRecorder::read_lines, this);
}

StdoutRecorder::~StdoutRecorder() {
  // Text still in stdio's buffer must reach the pipe before descriptor 1 is swapped back, or it is
  // never recorded.
  std::fflush(stdout);
  // Closing the last write end ends the reader.
  dup2(saved_stdout_, STDOUT_FILENO);
  reader_.join();
  close(saved_stdout_);
  close(read_end_);
}

// Runs on reader_ until read returns 0 or fails. Each chunk is echoed to saved_stdout_, then split
// at '\n'; a final piece without a newline stays in pending and is never recorded.
void StdoutRecorder::read_lines() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(read_end_, buffer, sizeof buffer);
    if (n <= 0) break;
    (void)!write(saved_stdout_, buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      // The time is when the reader split the line, which can be later than when it was printed.
      lines_.push_back({pending.substr(0, end), std::chrono::steady_clock::now()});
      pending.erase(0, end + 1);
    }
  }
}

std::vector<RecordedLine> StdoutRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<RecordedLine> StdoutRecorder::lines_starting(const std::string& prefix) const {
  std::vector<RecordedLine> found;
  for (auto& line : lines()) {
    if (line.text.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

bool StdoutRecorder::wait_for_line(const std::string& prefix,
                                   std::chrono::milliseconds timeout) const {
  return wait_until([&] { return !lines_starting(prefix).empty(); }, timeout);
}

}  // namespace testing_support
