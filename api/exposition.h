// The Prometheus text exposition format (version 0.0.4): families written with their HELP and
// TYPE lines once, then their samples, and label values escaped. Used on the web thread by
// /metrics and the parts whose figures it carries.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace veltrane {

class Exposition {
 public:
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    return *this;
  }
  Exposition& sample(std::string_view name, double value, std::string_view labels = {}) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, " %.17g\n", value);
    text_.append(buffer);
    return *this;
  }
  Exposition& single(std::string_view name, std::string_view type, std::string_view help,
                     double value) {
    return family(name, type, help).sample(name, value);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// key="value" with the value escaped as the exposition format wants (backslash, quote, newline).
inline std::string exposition_label(std::string_view key, std::string_view value) {
  std::string out = std::string(key) + "=\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace veltrane
