// log_line: one formatted line to standard output at its level, flushed, with the journal's
// priority prefix when standard output is the journal. Safe from any thread: stdio locks the
// stream for each call, and the line and its end are written by one call. log_safe: the escaping
// of outside values, a pure function. The levels: parsed from log_level, kept in atomics.
#include "common/log.h"

#include "common/text_util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

// Code points past ASCII that end a line or reorder text in a viewer: C1 controls (NEL among
// them), the line and paragraph separators, and the bidirectional marks, embeddings, overrides
// and isolates.
bool hides_in_a_line(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string log_safe(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += value[i++];
      continue;
    }
    if (byte == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (byte == '\n' || byte == '\r' || byte == '\t') {
      out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    const Utf8Char next = byte < 0x80 ? Utf8Char{} : decode_utf8(value, i);
    if (next.length == 0) {  // a C0 control, DEL, or a byte that is not UTF-8
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
      ++i;
    } else if (hides_in_a_line(next.code)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(next.code));
      out += escape;
      i += next.length;
    } else {
      out.append(value.substr(i, next.length));
      i += next.length;
    }
  }
  return out;
}

std::string_view log_level_name(LogLevel level) {
  static constexpr std::string_view kNames[kLogLevelCount] = {"error", "warning", "notice", "info",
                                                              "debug"};
  return kNames[static_cast<int>(level)];
}

std::string_view log_area_name(LogArea area) {
  static constexpr std::string_view kNames[kLogAreaCount] = {
      "app", "settings", "web", "api", "users", "streams", "fleet", "broker", "publisher", "store"};
  return kNames[static_cast<int>(area)];
}

std::optional<LogLevels> parse_log_levels(std::string_view text) {
  const auto trimmed = [](std::string_view word) {
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    return word;
  };
  const auto level_of = [](std::string_view word) -> std::optional<LogLevel> {
    for (int l = 0; l < kLogLevelCount; ++l) {
      if (word == log_level_name(static_cast<LogLevel>(l))) return static_cast<LogLevel>(l);
    }
    return std::nullopt;
  };
  LogLevels levels{};
  for (auto& each : levels.of) each = LogLevel::notice;
  bool areas_begun = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view word = trimmed(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (word.empty()) continue;
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
      // The level of every area comes first, before any area's own.
      const auto level = level_of(word);
      if (!level || areas_begun) return std::nullopt;
      for (auto& each : levels.of) each = *level;
      continue;
    }
    areas_begun = true;
    const auto level = level_of(trimmed(word.substr(equals + 1)));
    if (!level) return std::nullopt;
    const std::string_view area = trimmed(word.substr(0, equals));
    bool known = false;
    for (int a = 0; a < kLogAreaCount; ++a) {
      if (area != log_area_name(static_cast<LogArea>(a))) continue;
      levels.of[a] = *level;
      known = true;
    }
    if (!known) return std::nullopt;
  }
  return levels;
}

const char* log_levels_problem(std::string_view text) {
  return parse_log_levels(text)
             ? nullptr
             : "is not a level (error, warning, notice, info, debug) followed by areas with their "
               "own (broker=debug)";
}

namespace {

std::atomic<std::uint8_t> g_levels[kLogAreaCount] = {
    2, 2, 2, 2, 2, 2, 2, 2, 2};  // LogLevel::notice each, until set_log_levels

// Whether standard output is the journal's stream: JOURNAL_STREAM names its device and inode.
bool stdout_is_journal() {
#if defined(_WIN32)
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(status.st_dev) &&
         inode == static_cast<unsigned long long>(status.st_ino);
#endif
}

// The syslog priority of a level: err 3, warning 4, notice 5, info 6, debug 7.
int syslog_priority(LogLevel level) {
  return 3 + static_cast<int>(level);
}

}  // namespace

void set_log_levels(const LogLevels& levels) {
  for (int a = 0; a < kLogAreaCount; ++a) {
    g_levels[a].store(static_cast<std::uint8_t>(levels.of[a]), std::memory_order_relaxed);
  }
}

bool log_enabled(LogLevel level, LogArea area) {
  return static_cast<std::uint8_t>(level) <=
         g_levels[static_cast<int>(area)].load(std::memory_order_relaxed);
}

void log_line(LogLevel level, LogArea area, const char* format, ...) {
  if (!log_enabled(level, area)) return;
  static const bool journal = stdout_is_journal();
  char small[512];
  int prefix = 0;
  if (journal) prefix = std::snprintf(small, sizeof small, "<%d>", syslog_priority(level));
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length =
      std::vsnprintf(small + prefix, sizeof small - static_cast<std::size_t>(prefix), format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(prefix + length) < sizeof small) {
    va_end(again);
    std::fprintf(stdout, "%s\n", small);
  } else {
    std::string large(static_cast<std::size_t>(prefix + length) + 1, '\0');
    std::memcpy(large.data(), small, static_cast<std::size_t>(prefix));
    std::vsnprintf(large.data() + prefix, large.size() - static_cast<std::size_t>(prefix), format,
                   again);
    va_end(again);
    large.back() = '\n';
    std::fwrite(large.data(), 1, large.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace veltrane
