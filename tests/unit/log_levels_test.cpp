// The log_level setting's text: a level for every area, then areas with their own; anything else
// is refused (and so stops start-up through the settings table).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/log.h"

using namespace veltrane;

namespace {

TEST(LogLevels, ALevelForEveryAreaThenAreasWithTheirOwn) {
  const struct {
    const char* text;
    std::optional<LogLevel> every;  // nullopt: refused
    LogArea area;
    LogLevel of_area;
  } cases[] = {
      {"info", LogLevel::info, LogArea::broker, LogLevel::info},
      {"", LogLevel::notice, LogArea::web, LogLevel::notice},
      {"warning, broker=debug", LogLevel::warning, LogArea::broker, LogLevel::debug},
      {" error ,publisher = notice", LogLevel::error, LogArea::publisher, LogLevel::notice},
      {"error,publisher=notice", LogLevel::error, LogArea::publisher, LogLevel::notice},
      {"broker=debug", LogLevel::notice, LogArea::broker, LogLevel::debug},
      {"broker=debug, info", std::nullopt, LogArea::app, LogLevel::info},  // every area first
      {"loud", std::nullopt, LogArea::app, LogLevel::info},
      {"Info", std::nullopt, LogArea::app, LogLevel::info},
      {"nowhere=debug", std::nullopt, LogArea::app, LogLevel::info},
      {"broker=chatty", std::nullopt, LogArea::app, LogLevel::info},
  };
  for (const auto& c : cases) {
    const auto levels = parse_log_levels(c.text);
    ASSERT_EQ(levels.has_value(), c.every.has_value()) << c.text;
    EXPECT_EQ(log_levels_problem(c.text) == nullptr, c.every.has_value()) << c.text;
    if (!levels) continue;
    EXPECT_EQ(levels->of[static_cast<int>(c.area)], c.of_area) << c.text;
    EXPECT_EQ(levels->of[static_cast<int>(LogArea::app)], *c.every) << c.text;
  }
}

}  // namespace
