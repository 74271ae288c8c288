// JsonText: commas, keys and escaping.
#include "web/json_text.h"

#include <cmath>
#include <cstdio>

#include "common/text_util.h"

namespace veltrane {

// first_ keeps one flag per open container. The first value written into a container clears its
// flag, and each later value writes a comma first. At top level first_ is empty, so no comma is
// written. An empty key writes no name, which is how array elements are emitted.
void JsonText::separate(std::string_view key) {
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
  if (!key.empty()) {
    text_ += '"';
    append_json_escaped(text_, key);
    text_ += "\":";
  }
}

JsonText& JsonText::begin_object(std::string_view key) {
  separate(key);
  text_ += '{';
  first_.push_back(true);
  return *this;
}

// Pops the innermost container's flag without checking that it was an object, so begin and end
// calls must be balanced by the caller.
JsonText& JsonText::end_object() {
  text_ += '}';
  first_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array(std::string_view key) {
  separate(key);
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::end_array() {
  text_ += ']';
  first_.pop_back();
  return *this;
}

JsonText& JsonText::string(std::string_view key, std::string_view value) {
  separate(key);
  text_ += '"';
  append_json_escaped(text_, value);
  text_ += '"';
  return *this;
}

// JSON has no NaN or infinity, so non-finite values become null. Every other value prints with
// exactly three decimals: 2 becomes 2.000 and 0.0004 becomes 0.000.
JsonText& JsonText::number(std::string_view key, double value) {
  separate(key);
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  text_ += buffer;
  return *this;
}

JsonText& JsonText::integer(std::string_view key, std::int64_t value) {
  separate(key);
  text_ += std::to_string(value);
  return *this;
}

JsonText& JsonText::raw(std::string_view key, std::string_view json) {
  separate(key);
  text_ += json;
  return *this;
}

JsonText& JsonText::boolean(std::string_view key, bool value) {
  separate(key);
  text_ += value ? "true" : "false";
  return *this;
}

}  // namespace veltrane
