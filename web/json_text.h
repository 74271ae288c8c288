// A small JSON text builder for the console's replies: objects and arrays written in order,
// commas placed by the builder, strings escaped. Used on the web thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class JsonText {
 public:
  JsonText& begin_object(std::string_view key = {});
  JsonText& end_object();
  JsonText& begin_array(std::string_view key = {});
  JsonText& end_array();
  JsonText& string(std::string_view key, std::string_view value);
  JsonText& number(std::string_view key, double value);
  JsonText& integer(std::string_view key, std::int64_t value);
  JsonText& boolean(std::string_view key, bool value);
  // An array element (key empty) or a member.
  JsonText& string(std::string_view value) { return string({}, value); }
  // A value already in JSON (one the caller checked), as an array element (key empty) or a
  // member.
  JsonText& raw(std::string_view key, std::string_view json);

  const std::string& text() const { return text_; }

 private:
  void separate(std::string_view key);

  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

}  // namespace veltrane
