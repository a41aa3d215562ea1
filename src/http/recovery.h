// Crash recovery: the reports written when a handler fails with an exception, and the test
// for failures that mean the peer went away (broken pipe, connection reset).
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "http/http_message.h"

namespace trevolo {

// Whether the exception says that the connection is gone: a std::system_error carrying EPIPE
// or ECONNRESET.
bool IsBrokenConnection(const std::exception_ptr& failure);

// The failure's text: what() of a std::exception, else "unknown exception".
std::string FailureText(const std::exception_ptr& failure);

// The request line and headers, one per line, with the value of every header that signs the
// client in (Authorization, Proxy-Authorization, Cookie) replaced by "*".
std::string DumpRequest(const Request& request, bool with_request_line);

// The full report of a failed handler: two empty lines, red colour, the local date and time,
// (when with_request is set) the request dump, the failure's text, colour reset.
std::string FormatRecoveryReport(std::chrono::system_clock::time_point when, const Request& request,
                                 std::string_view failure_text, bool with_request);

// A broken connection is not reported here: see BrokenConnectionLog, which prints nothing of
// the request.

}  // namespace trevolo
