// HttpTransport: one HTTP exchange on libcurl, with the redirect, header, proxy and time-limit
// rules the remote client relies on.
//
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed here, at most
//   max_redirects in a row; one more is a transport error. 301/302/303 turn a POST into a GET
//   without body (the request's own headers, Content-Type among them, still go along); 307/308
//   keep method and body. The request's headers go along;
//   Cookie is left off from the first follow-up whose host is neither the first request's host
//   nor a subdomain of it, and from every later one. Follow-ups carry a Referer with the URL
//   that redirected. A redirect from https to plain http is never followed (transport error),
//   and neither is a 307/308 that would send the request's body to another origin (another
//   scheme, host or port than the first request's): the body (the sign-in form holds the
//   password) goes only where it was meant to. A 3xx without Location, and any other 3xx, is
//   the final response.
// - Only the final response's status, headers and body are returned; there is no cookie store.
// - One limit covers the whole exchange: connecting, every redirect and the body.
// - No Accept header unless the request sets one; gzip is asked for and decoded, and
//   max_body_bytes bounds the decoded body, so a small compressed answer cannot grow without
//   bound in memory or on disk.
// - Server certificates are verified; ca_file/ca_dir replace the default trust locations.
// - Proxies come from ProxySettings (by URL scheme); loopback hosts never use a proxy.
//
// Errors: kTransport (connection, TLS, time limit, redirects, a body past max_body_bytes) with
// libcurl's wording or ours prefixed by method and URL; kInvalidArgument for a URL that cannot
// be made into a request; a BodySink's own error unchanged. Request bodies never appear in an
// error text.
//
// - Connections are kept alive and reused by later requests of the same transport; TLS
//   sessions and resolved names are shared between its requests, so that a new connection
//   to a known server resumes the TLS session. Nothing is shared between two transports:
//   each has its own trust settings and proxies, and a reused connection was verified under
//   exactly these. A kept connection is never handed to two requests at once.
//
// Thread safety: Do may be called from several threads at once; each call has a curl handle
// (with its live connections) to itself, taken from the transport's pool of idle handles.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace trevolo {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Takes the body of a final response as it arrives, in place of HttpResponse::body. Called on
// the thread that runs Do, only while Do runs.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per final response, before any of its bytes, with its status. False: this body is not
  // taken here and goes to HttpResponse::body as it would without a sink.
  virtual bool Begin(long status) = 0;
  // The next bytes of the body, after decompression. An error ends the transfer, and Do
  // returns that error unchanged.
  virtual Status Append(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // the caller's own headers, sent on every follow-up too
  std::optional<std::string> body;
  bool read_body = true;  // false: the final response's body is not read
  // The most bytes of the final response's body taken, counted after decompression; a longer
  // body fails the request. 0: no limit.
  size_t max_body_bytes = 0;
  BodySink* body_sink = nullptr;  // null: the body goes to HttpResponse::body
};

struct HttpResponse {
  long status = 0;
  std::string url;                  // the URL that gave the final response
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;                 // empty when the body went to the request's sink
  bool body_sunk = false;           // the body went to the request's BodySink

  // Every value of the header with this name (case-insensitive), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// The proxies to use (the service reads them from the environment: see app/settings.h). Empty
// means none.
struct ProxySettings {
  std::string http_proxy;   // for http:// URLs
  std::string https_proxy;  // for https:// URLs
  std::string no_proxy;     // hosts (comma-separated) reached directly, as libcurl reads it

  // The proxy for a request to scheme://host; "" for a direct connection. Loopback hosts
  // (localhost, 127.0.0.0/8, ::1) are always reached directly; NO_PROXY is applied by libcurl.
  std::string For(std::string_view scheme, std::string_view host) const;
};

struct TransportSettings {
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  int max_redirects = 10;
  std::string ca_file;  // trusted certificates (PEM file); default trust store when empty
  std::string ca_dir;   // trusted certificate folder(s); default when empty
  ProxySettings proxy;
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportSettings settings);
  // REQUIRES: no call of Do is under way.
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  struct HandlePool;  // the curl share object and the idle handles; defined in the .cpp

  // The pool, made (with libcurl's global set-up) by the first request: a service that has not
  // yet talked to a server has not paid for the TLS libraries' set-up either.
  HandlePool& Handles() const;

  const TransportSettings settings_;  // constant after construction
  mutable std::once_flag handles_made_;
  mutable std::unique_ptr<HandlePool> handles_;  // set once by Handles(); safe for concurrent use
};

}  // namespace trevolo
