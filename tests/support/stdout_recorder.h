// StdoutRecorder: captures this process's standard output line by line with arrival times, for
// tests of in-process components that report by printing. Lines are still passed through to the
// original standard output so the test log shows them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct RecordedLine {
  std::string text;  // without its "\n"
  std::chrono::steady_clock::time_point arrived;
};

class StdoutRecorder {
 public:
  StdoutRecorder();
  ~StdoutRecorder();  // restores standard output
  StdoutRecorder(const StdoutRecorder&) = delete;
  StdoutRecorder& operator=(const StdoutRecorder&) = delete;

  std::vector<RecordedLine> lines() const;
  // Lines that begin with prefix.
  std::vector<RecordedLine> lines_starting(const std::string& prefix) const;
  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout = 20s) const;

 private:
  void read_lines();

  int saved_stdout_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<RecordedLine> lines_;
};

}  // namespace testing_support
