// Access log: one line per request answered by a route or with 404, written in one piece to
// the router's output sink, followed by the errors the handler recorded:
//
//   [HTTP] 2026/12/21 - 09:00:00 | 200 |    1.234567ms |       127.0.0.1 | GET      "/health"
//   Error #01: text
//
// Pure formatting functions plus a small writer; all safe from any thread (the writer holds no
// lock of its own; the sink makes each write whole).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.h"
#include "util/line_sink.h"

namespace trevolo {

// What one access-log line shows.
struct AccessLogEntry {
  std::chrono::system_clock::time_point end;  // when the request had been handled
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;       // decoded path
  std::string raw_query;  // appended after "?" when not empty
  std::vector<std::string> errors;
};

// The duration as "1.234567ms", "512ns", "12.5µs", "1m2.5s", "1h0m3s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// text in double quotes with backslash escapes for the quotation mark, the backslash and
// every non-printable character (\n, \t, ..., \xNN for a byte that is not valid UTF-8, \uXXXX
// or \UXXXXXXXX for a non-printable character).
std::string QuoteText(std::string_view text);

// The client's address: the first address of X-Forwarded-For when every comma-separated item of
// it is a well-formed IP address, else X-Real-IP when well-formed, else the peer's address.
std::string ClientAddress(const Request& request);

// Whether text (trimmed of nothing) is a well-formed IPv4 or IPv6 address.
bool IsIpAddress(std::string_view text);

// Whether lines for sink get colours: a terminal and TERM (term, may be null) not "dumb".
bool UseColor(const LineSink& sink, const char* term);

// The whole text of one entry: the line and its error lines, with or without colours.
std::string FormatAccessLine(const AccessLogEntry& entry, bool color);

}  // namespace trevolo
