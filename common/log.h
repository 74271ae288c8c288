// The system's printed lines: each goes to standard output whole and is flushed at once, so that
// an operator, a service manager's journal and the tests see it when it happens. Every line the
// system prints passes through here, with its level and the area it comes from; callers give the
// text without its line end. The lines whose text is fixed are in common/fixed_lines.h.
//
// Levels, most severe first: error (the hub cannot do what was asked: start-up stops, a listener
// cannot open), warning (something is refused or lost: a full queue, a refused client), notice
// (what an operator should know: start, stop, a connection made or lost), info (the ordinary
// course: a connect, a subscription, an operator's action), debug (each message). A line prints
// when its level is at most the level of its area (setting log_level: "notice" for every area, or
// "notice, broker=debug" for each area its own). Under systemd, with standard output connected to
// the journal (JOURNAL_STREAM), each line starts with its syslog priority ("<3>" for an error,
// up to "<7>" for debug), which the journal takes as the line's priority and does not store; on a
// console or in a pipe the line is printed as it is.
//
// Safe from any thread: the levels are atomics set at start-up; stdio locks the stream for each
// line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

enum class LogLevel : std::uint8_t { error, warning, notice, info, debug };
inline constexpr int kLogLevelCount = 5;

// Where a line comes from, as the folders are.
enum class LogArea : std::uint8_t {
  app,
  settings,
  web,
  api,
  users,
  streams,
  fleet,
  broker,
  publisher,
  store
};
inline constexpr int kLogAreaCount = 10;

std::string_view log_level_name(LogLevel level);
std::string_view log_area_name(LogArea area);

// The level of each area.
struct LogLevels {
  LogLevel of[kLogAreaCount];
};

// "info" or "notice, broker=debug, publisher=warning": a level for every area, then areas with
// their own; nullopt when a word is not a level or an area.
std::optional<LogLevels> parse_log_levels(std::string_view text);
// nullptr when text is a valid log_level, else why not (for the setting's refusal).
const char* log_levels_problem(std::string_view text);

// Sets the levels; at start-up, before the threads start.
void set_log_levels(const LogLevels& levels);
// True when a line of this level and area prints (to skip building what would not).
bool log_enabled(LogLevel level, LogArea area);

// A value that came from outside (a client id, topic, payload, user name, address, stream name)
// made safe to print inside a line: control characters (C0, DEL, C1), the backslash, bytes that
// are not UTF-8, and the Unicode line separators and direction controls are written as escapes
// (\n, \xNN, \u{NNNN}, \\), so the value can neither end the line nor forge or reorder another.
// Text without them comes back unchanged.
std::string log_safe(std::string_view value);

#if defined(__MINGW32__)
// mingw-w64's C++ library routes vsnprintf to its own C99 implementation (%zu, %lld), so the
// format is checked as GNU's rather than as the Microsoft runtime's.
__attribute__((format(gnu_printf, 3, 4)))
#elif defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void log_line(LogLevel level, LogArea area, const char* format, ...);

}  // namespace veltrane
