#include "garmin/http_transport.h"

#include "util/ascii.h"
#include "util/decimal_int.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace trevolo {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFreeDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// Idle handles kept for later requests; a handle beyond these is closed when its request ends.
constexpr size_t kMaxIdleHandles = 8;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's text without its blanks and line end.

// A parsed absolute URL.
struct ParsedUrl {
  CurlUrl handle;
  std::string text;    // normalised full URL
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string port;    // the scheme's default port when the URL names none
};

// Where a request was meant to go: scheme, host and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  explicit Origin(const ParsedUrl& url) : scheme(url.scheme), host(url.host), port(url.port) {}
  bool Holds(const ParsedUrl& url) const {
    return url.scheme == scheme && url.host == host && url.port == port;
  }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

Result<ParsedUrl> FinishUrl(CurlUrl handle) {
  ParsedUrl p;
  auto text = UrlPart(handle.get(), CURLUPART_URL);
  auto scheme = UrlPart(handle.get(), CURLUPART_SCHEME);
  auto host = UrlPart(handle.get(), CURLUPART_HOST);
  if (!text || !scheme) return Error("URL lacks a scheme", ErrorKind::kInvalidArgument);
  p.text = *text;
  p.scheme = ToAsciiLower(*scheme);
  p.host = ToAsciiLower(host.value_or(""));  // checked by the caller once the scheme is known
  char* port = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      port != nullptr) {
    CurlString owned(port);
    p.port = port;
  }
  p.handle = std::move(handle);
  return p;
}

Result<ParsedUrl> ParseUrl(const std::string& url) {
  CurlUrl handle(curl_url());
  if (!handle) return Error("out of memory", ErrorKind::kInvalidArgument);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)),
                 ErrorKind::kInvalidArgument);
  }
  return FinishUrl(std::move(handle));
}

// location resolved against base, the way a browser reads a Location header.
Result<ParsedUrl> ResolveLocation(const ParsedUrl& base, const std::string& location) {
  CurlUrl handle(curl_url_dup(base.handle.get()));
  if (!handle) return Error("out of memory", ErrorKind::kTransport);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(),
                                    CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) {
    return Error(
        fmt::format("failed to follow redirect to \"{}\": {}", location, curl_url_strerror(rc)),
        ErrorKind::kTransport);
  }
  auto parsed = FinishUrl(std::move(handle));
  if (!parsed.ok()) {
    return Error(
        fmt::format("failed to follow redirect to \"{}\": {}", location, parsed.error().message()),
        ErrorKind::kTransport);
  }
  return parsed;
}

// The URL as a Referer: no user information, no fragment.
std::string RefererFor(const ParsedUrl& url) {
  CurlUrl copy(curl_url_dup(url.handle.get()));
  if (!copy) return url.text;
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return UrlPart(copy.get(), CURLUPART_URL).value_or(url.text);
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%[") != std::string_view::npos) return false;  // an IPv6 literal
  return sub.size() > parent.size() && sub.substr(sub.size() - parent.size()) == parent &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToAsciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &kLoopback, sizeof v6) == 0;
  }
  return false;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request/response round trip collected.
struct Hop {
  bool keep_body = true;      // the body of a final response is wanted
  size_t max_body_bytes = 0;  // 0: no limit
  BodySink* sink = nullptr;   // where a final body goes when the sink takes it
  long status = 0;            // from the last status line seen
  bool headers_done = false;  // the blank line after the headers was seen
  bool redirect = false;      // a redirect status with a Location
  bool sunk = false;          // the final body goes to `sink`
  bool body_dropped = false;  // the transfer was ended on purpose before the body was read
  bool too_large = false;     // the body ran past max_body_bytes
  size_t body_bytes = 0;      // of the final body, after decompression
  std::optional<Error> sink_error;
  std::vector<HttpHeader> headers;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or a proxy's CONNECT answer came before.
    hop->headers.clear();
    hop->headers_done = false;
    hop->redirect = false;
    hop->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      hop->status = static_cast<long>(ParseFixedDigits(line, sp + 1, 3).value_or(0));
    }
    return n;
  }
  if (TrimBlanksAndLineEnd(line).empty()) {
    hop->headers_done = true;
    bool has_location = false;
    for (const auto& h : hop->headers) {
      if (EqualsIgnoreCase(h.name, "location") && !h.value.empty()) has_location = true;
    }
    hop->redirect = IsRedirectStatus(hop->status) && has_location;
    if (hop->sink != nullptr && !hop->redirect && hop->status >= 200 && hop->keep_body) {
      hop->sunk = hop->sink->Begin(hop->status);
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    hop->headers.back().value += ' ';
    hop->headers.back().value += std::string(TrimBlanksAndLineEnd(line));
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  hop->headers.push_back({std::string(TrimBlanksAndLineEnd(line.substr(0, colon))),
                          std::string(TrimBlanksAndLineEnd(line.substr(colon + 1)))});
  return n;
}

// Any count other than n stops the transfer (libcurl then reports a write error).
size_t StopTransfer(size_t n) { return n == 0 ? 1 : 0; }

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->redirect || !hop->keep_body) {
    // Not wanted: end the transfer now rather than wait for a body nobody reads.
    hop->body_dropped = true;
    return StopTransfer(n);
  }
  // libcurl hands on decoded bytes, so this bounds what a gzip answer inflates to.
  if (hop->max_body_bytes != 0 && n > hop->max_body_bytes - hop->body_bytes) {
    hop->too_large = true;
    return StopTransfer(n);
  }
  hop->body_bytes += n;
  if (hop->sunk) {
    if (Status taken = hop->sink->Append(std::string_view(data, n)); !taken.ok()) {
      hop->sink_error = taken.error();
      return StopTransfer(n);
    }
    return n;
  }
  hop->body.append(data, n);
  return n;
}

Error TransportError(const std::string& method, const std::string& url, std::string_view text) {
  return Error(fmt::format("{} {}: {}", method, url, text), ErrorKind::kTransport);
}

// The request's URL, parsed and checked: http or https, with a host.
Result<ParsedUrl> ParseRequestUrl(const std::string& text) {
  auto url = ParseUrl(text);
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error(fmt::format("unsupported protocol scheme \"{}\"", url->scheme),
                 ErrorKind::kInvalidArgument);
  }
  if (url->host.empty()) {
    return Error(fmt::format("parse \"{}\": no host", text), ErrorKind::kInvalidArgument);
  }
  return url;
}

// What one request carries from hop to hop of its redirects.
struct Exchange {
  std::string method;
  std::optional<std::string> body;
  ParsedUrl url;  // of the current hop
  std::optional<std::string> referer;
  bool drop_cookie = false;  // a hop has left the first request's host
};

// The header lines of the current hop: the request's own, then Referer, and the blanks that
// keep libcurl from adding its "Accept: */*" and "Expect: 100-continue".
CurlSlist HeaderLines(const std::vector<HttpHeader>& headers, const Exchange& ex) {
  CurlSlist list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_accept = false;
  for (const auto& hd : headers) {
    if (ex.drop_cookie && EqualsIgnoreCase(hd.name, "cookie")) continue;
    if (EqualsIgnoreCase(hd.name, "accept")) has_accept = true;
    add(hd.name + ": " + hd.value);
  }
  if (ex.referer) add("Referer: " + *ex.referer);
  if (!has_accept) add("Accept:");  // libcurl would otherwise send "Accept: */*"
  add("Expect:");                   // never wait for "100 Continue"
  return list;
}

// Sets every option of one hop on a handle that curl_easy_reset has just cleared. The pointers
// given (headers, error buffer, hop, body) must outlive the transfer.
void SetHopOptions(CURL* h, const TransportSettings& settings, const Exchange& ex,
                   curl_slist* headers, std::chrono::milliseconds remaining, char* errbuf,
                   Hop* hop) {
  const std::string proxy = settings.proxy.For(ex.url.scheme, ex.url.host);
  curl_easy_setopt(h, CURLOPT_URL, ex.url.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, settings.ca_dir.c_str());
  // Set always, so that libcurl does not read its own choice of environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // copied by libcurl
  if (!proxy.empty() && !settings.proxy.no_proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, hop);
  if (ex.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (ex.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  const size_t size = ex.body ? ex.body->size() : 0;
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body ? ex.body->data() : "");
}

// The value of the first Location header, or "".
std::string LocationOf(const std::vector<HttpHeader>& headers) {
  for (const auto& hd : headers) {
    if (EqualsIgnoreCase(hd.name, "location")) return hd.value;
  }
  return "";
}

// Turns ex into the follow-up of a redirect answered with `status` and `location`, or says why
// it is not followed.
Status FollowRedirect(Exchange& ex, const Origin& first, long status, const std::string& location) {
  auto next = ResolveLocation(ex.url, location);
  if (!next.ok()) return TransportError(ex.method, ex.url.text, next.error().message());
  if (next->scheme != "http" && next->scheme != "https") {
    return TransportError(
        ex.method, ex.url.text,
        fmt::format("redirect to unsupported protocol scheme \"{}\"", next->scheme));
  }
  if (next->host.empty()) {
    return TransportError(ex.method, ex.url.text,
                          fmt::format("redirect to \"{}\" without a host", next->text));
  }
  if (ex.url.scheme == "https" && next->scheme == "http") {
    // The form post carries the password and every request the session cookies.
    return TransportError(
        ex.method, ex.url.text,
        fmt::format("refusing redirect from https to plain http ({})", next->text));
  }
  if (status == 301 || status == 302 || status == 303) {
    if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
    // The body is dropped; the operation's own headers, Content-Type among them, still go
    // along on the follow-up.
    ex.body.reset();
  } else if (ex.body && !first.Holds(*next)) {
    // A 307/308 would send the same body again: it goes to no origin but the one it was for.
    return TransportError(
        ex.method, ex.url.text,
        fmt::format("refusing to send the request body to another origin ({})", RefererFor(*next)));
  }
  ex.referer = RefererFor(ex.url);
  if (!ex.drop_cookie && !IsDomainOrSubdomain(next->host, first.host)) ex.drop_cookie = true;
  ex.url = std::move(*next);
  return OkStatus();
}

}  // namespace

// What the requests of one transport share. An easy handle keeps its live connections across
// transfers (curl_easy_reset leaves them alone), so each handle in `idle` carries the
// connections its last requests left open. libcurl does not support one connection cache used
// by several threads at once, so connections stay with their handle and a handle serves one
// request at a time; TLS sessions and the DNS cache are shared through `share`, under one
// mutex per kind of data.
struct HttpTransport::HandlePool {
  HandlePool() {
    share.reset(curl_share_init());
    if (!share) return;  // requests then run without sharing
    CURLSH* s = share.get();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(s, CURLSHOPT_USERDATA, this);
    // Never CURL_LOCK_DATA_COOKIE (no cookie engine) nor CURL_LOCK_DATA_CONNECT (see above).
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~HandlePool() {
    // The handles go first: cleaning one up detaches it from the share, under its locks.
    idle.clear();
    share.reset();
  }

  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  static std::mutex& LockFor(HandlePool* c, curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return c->locks[i < c->locks.size() ? i : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    LockFor(static_cast<HandlePool*>(user), data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    LockFor(static_cast<HandlePool*>(user), data).unlock();
  }

  // An idle handle, or a new one; null when libcurl cannot make one.
  CurlEasy Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CurlEasy h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  // Takes a handle back once its request is over, with its connections left open.
  void Give(CurlEasy h) {
    if (!h) return;
    // Drops every option, the pointers to the finished request's buffers among them.
    curl_easy_reset(h.get());
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
    // else the handle and its connections are closed as it goes out of scope
  }

  // Options every transfer of this transport starts from, after curl_easy_reset.
  void Attach(CURL* h) const {
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  }

  // A handle of the pool for the length of one request.
  class HandleLease {
   public:
    explicit HandleLease(HandlePool& pool) : pool_(pool), handle_(pool.Take()) {}
    ~HandleLease() { pool_.Give(std::move(handle_)); }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    CURL* get() const { return handle_.get(); }

   private:
    HandlePool& pool_;
    CurlEasy handle_;
  };

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data
  CurlShare share;                                    // constant after construction
  std::mutex mu;
  std::vector<CurlEasy> idle;  // guarded by mu; at most kMaxIdleHandles
};

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string ProxySettings::For(std::string_view scheme, std::string_view host) const {
  if (IsLoopbackHost(host)) return "";
  if (EqualsIgnoreCase(scheme, "https")) return https_proxy;
  if (EqualsIgnoreCase(scheme, "http")) return http_proxy;
  return "";
}

HttpTransport::HttpTransport(TransportSettings settings) : settings_(std::move(settings)) {}

HttpTransport::~HttpTransport() = default;

HttpTransport::HandlePool& HttpTransport::Handles() const {
  std::call_once(handles_made_, [this] {
    GlobalInitOnce();
    handles_ = std::make_unique<HandlePool>();
  });
  return *handles_;
}

Result<HttpResponse> HttpTransport::Do(const HttpRequest& request) const {
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
  HandlePool& handles = Handles();

  auto url = ParseRequestUrl(request.url);
  if (!url.ok()) return url.error();
  const Origin first(*url);
  Exchange ex;
  ex.method = request.method;
  ex.body = request.body;
  ex.url = std::move(*url);

  HandlePool::HandleLease curl(handles);
  if (curl.get() == nullptr)
    return TransportError(request.method, ex.url.text, "cannot create a curl handle");

  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return TransportError(
          ex.method, ex.url.text,
          fmt::format("Operation timed out after {} milliseconds", settings_.timeout.count()));
    }

    CURL* h = curl.get();
    curl_easy_reset(h);
    handles.Attach(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.keep_body = request.read_body;
    hop.max_body_bytes = request.max_body_bytes;
    hop.sink = request.body_sink;
    const CurlSlist headers = HeaderLines(request.headers, ex);
    SetHopOptions(h, settings_, ex, headers.get(), remaining, errbuf, &hop);

    const CURLcode rc = curl_easy_perform(h);
    if (hop.sink_error) return *hop.sink_error;
    if (hop.too_large) {
      return TransportError(
          ex.method, ex.url.text,
          fmt::format("answer larger than {} bytes after decompression", request.max_body_bytes));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.body_dropped)) {
      const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return TransportError(ex.method, ex.url.text, text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) status = hop.status;

    const std::string location = LocationOf(hop.headers);
    if (!IsRedirectStatus(status) || location.empty()) {
      HttpResponse response;
      response.status = status;
      response.url = ex.url.text;
      response.headers = std::move(hop.headers);
      response.body = std::move(hop.body);
      response.body_sunk = hop.sunk;
      return response;
    }
    if (redirects >= settings_.max_redirects) {
      return TransportError(ex.method, ex.url.text,
                            fmt::format("stopped after {} redirects", settings_.max_redirects));
    }
    if (Status followed = FollowRedirect(ex, first, status, location); !followed.ok()) {
      return followed.error();
    }
  }
}

}  // namespace trevolo
