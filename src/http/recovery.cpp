/*
 * Turns a caught exception and the request being served into report text, and tells a lost peer
 * from other failures. Both functions that take an exception rethrow the stored pointer to learn
 * its type, so it must not be null. The report comes back as one string, so its caller can write
 * it in a single call.
 */
#include "http/recovery.h"

#include "util/ascii.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/time_text.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Headers whose values sign a client in: never printed.
bool CarriesCredentials(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Proxy-Authorization") ||
         EqualsIgnoreCase(name, "Cookie");
}

}  // namespace

bool IsBrokenConnection(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    // These are portable conditions, so a system-category code holding EPIPE or ECONNRESET
    // compares equal too; any other system_error gives false.
    return e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset;
  } catch (...) {
    return false;
  }
}

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string DumpRequest(const Request& request, bool with_request_line) {
  std::string out;
  if (with_request_line) {
    out += request.method;
    out.push_back(' ');
    out += request.target;
    out += " HTTP/1.1\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    out += name;
    out += ": ";
    // Both arms are views, which gives the conditional one type and avoids copying the header
    // value.
    out += CarriesCredentials(name) ? std::string_view("*") : std::string_view(value);
    out += "\r\n";
  }
  return out;
}

std::string FormatRecoveryReport(std::chrono::system_clock::time_point when, const Request& request,
                                 std::string_view failure_text, bool with_request) {
  std::string out = "\n\n";
  out += kRed;
  AppendRouterTime(out, Timestamp::Local(when).Wall());
  out += " [Recovery] panic recovered:\n";
  if (with_request) {
    // The dump covers the request line and headers; the body is left out.
    out += DumpRequest(request, true);
    out += "\n";
  }
  out += failure_text;
  out += "\n";
  out += kReset;
  return out;
}

}  // namespace trevolo
