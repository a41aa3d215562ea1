/*
 * Wraps JSON text in answers with the JSON content type; a body that failed to encode becomes a
 * bare 500 and its message goes to the route context.
 */
#include "http/json_response.h"

#include <utility>

#include "util/json_writer.h"

namespace trevolo {

Response JsonBody(RouteContext& c, Result<std::string> body) {
  if (!body.ok()) {
    c.AddError(body.error().message());
    return BareResponse(500);
  }
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", kJsonContentType);
  r.body = std::move(*body);
  return r;
}

Response JsonError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJsonContentType);
  r.body = "{\"error\":";
  // Adds the quotes itself: the message bad id gives {"error":"bad id"}.
  AppendJsonString(r.body, message);
  r.body += "}";
  return r;
}

}  // namespace trevolo
