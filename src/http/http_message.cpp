/*
 * Scans a request's headers linearly and builds status-only answers.
 */
#include "http/http_message.h"

#include "util/ascii.h"

namespace trevolo {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into headers, so changing that list can leave it dangling.
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

Response BareResponse(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace trevolo
