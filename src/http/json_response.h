// JSON answers of the routes added for the dashboard: a body with its content type, and the
// error object {"error":"..."} that tells a client what was wrong.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"
#include "http/router.h"
#include "util/result.h"

namespace trevolo {

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// 200 with the JSON text, or 500 with no body when it could not be encoded; the encoding error
// goes to the access log.
Response JsonBody(RouteContext& c, Result<std::string> body);

// status with {"error": message}.
Response JsonError(int status, std::string_view message);

}  // namespace trevolo
