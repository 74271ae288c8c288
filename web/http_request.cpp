// Header lookup and request-target splitting for HttpRequest.
#include "web/http_request.h"

#include "common/text_util.h"

namespace veltrane {

// Scans in received order, so when a field is repeated the first one wins. The pointer stays valid
// only while headers is left unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (ascii_iequals(field, name)) return &value;
  }
  return nullptr;
}

// Splits only at the first '?': "/a?b?c" gives "/a" and "b?c". A trailing "?" yields an empty
// query, the same as no query.
std::pair<std::string_view, std::string_view> split_request_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace veltrane
