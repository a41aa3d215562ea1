// FakeGarmin: a stand-in for the Garmin Connect web service, for tests.
//
// It serves HTTPS (or plain HTTP) on 127.0.0.1 at a free port, with a throw-away CA and server
// certificate made at start (valid for 127.0.0.1, ::1, localhost and sub.localhost); CaFile()
// names the CA's PEM file to trust. Each test scripts the answers by method and path (fixed
// answers or callbacks: status, headers such as Set-Cookie and Location, body, gzip, delays, a
// connection dropped in the middle of the body) and reads back every request received, in
// arrival order.
//
// Unscripted requests are answered 404. The service never logs anything; request bodies (the
// sign-in form holds a password) are only handed back through Requests().
//
// Thread safety: every method may be called from any thread while the service runs; handlers
// run on the service's own threads, several at once when clients connect in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace trevolo::fakes {

struct FakeHeader {
  std::string name;
  std::string value;
};

struct RecordedRequest {
  std::string method;
  std::string target;               // path and query as sent
  std::string path;                 // target up to '?'
  std::string query;                // after '?', without it
  std::vector<FakeHeader> headers;  // in arrival order, names as sent
  std::string body;

  // The first value of the named header (case-insensitive), or nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // How many header lines carry that name.
  size_t HeaderCount(std::string_view name) const;
  // The value of a query parameter (not decoded), or nullopt.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<FakeHeader> headers;  // sent in this order (Set-Cookie lines, Location, ...)
  std::string body;
  bool gzip = false;  // send the body gzip-compressed with "Content-Encoding: gzip"
  // The body is gzip data already (GzipOfZeros): sent as it stands, with
  // "Content-Encoding: gzip", so that an answer can inflate to more than the fake could hold.
  bool gzipped = false;
  std::chrono::milliseconds delay{0};       // wait before sending anything
  std::chrono::milliseconds body_delay{0};  // wait after the headers and half of the body
  bool reset_mid_body = false;  // send the headers and half of the body, then drop the link

  static FakeResponse WithStatus(int status, std::string body = "");
  static FakeResponse Redirect(int status, std::string location);
  FakeResponse& Header(std::string name, std::string value);
  FakeResponse& SetCookie(std::string line);
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// What InstallStandardAccount serves.
struct StandardAccount {
  std::string email = "runner@example.com";
  std::string password = "correct horse";
  // The body of every listing answer (whatever start and limit ask for).
  std::string listing = R"({"activityList": []})";
  // Export bytes by activity id, served for the "fit" format; other ids answer 404.
  std::map<int64_t, std::string> exports;
  std::string page_cookie = "GARMIN-SSO-CSRF=csrf-1; Path=/; Secure";
  std::string session_cookie = "SESSIONID=session-1; Path=/; Secure; HttpOnly";
};

// One listed activity for ListingJson.
struct ListedActivity {
  int64_t id = 0;
  std::string name;
  std::string start_time_local;  // "YYYY-MM-DD HH:MM:SS"
  std::string type_key;          // "" leaves "activityType" out
};

// {"activityList": [...]} with activityId, activityName, startTimeLocal and activityType.typeKey.
std::string ListingJson(const std::vector<ListedActivity>& activities);

class FakeGarmin {
 public:
  struct Options {
    bool tls = true;
    int threads = 4;
    int port = 0;  // 0: any free port
  };

  // Starts the service; fails when the port, the certificates or the temporary folder cannot
  // be had.
  static Result<std::unique_ptr<FakeGarmin>> Start(Options options);
  static Result<std::unique_ptr<FakeGarmin>> Start() { return Start(Options{}); }

  ~FakeGarmin();
  FakeGarmin(const FakeGarmin&) = delete;
  FakeGarmin& operator=(const FakeGarmin&) = delete;

  // "https://127.0.0.1:PORT" (or http://), no trailing slash.
  std::string BaseUrl() const;
  // The same origin under another host name that reaches this service ("localhost").
  std::string UrlFor(std::string_view host) const;
  int Port() const;
  // PEM file of the CA that signed the server certificate; empty for plain HTTP.
  std::string CaFile() const;

  // Scripted answers. Exact method and path first, then the longest matching prefix route,
  // then the fallback; otherwise 404.
  void On(std::string method, std::string path, FakeResponse response);
  void On(std::string method, std::string path, FakeHandler handler);
  void OnPrefix(std::string method, std::string prefix, FakeHandler handler);
  void OnUnmatched(FakeHandler handler);
  void ClearRoutes();

  // The standard sign-in and account:
  //   GET /signin: 200 with page_cookie.
  //   POST /signin: 200 with session_cookie when the form holds email and password and the
  //     request carries the page cookie; 401 otherwise.
  //   GET .../activities/search/activities: 200 with `listing` (application/json) when the
  //     session cookie comes along, else 401.
  //   GET .../export/fit/activity/<id>: 200 with the export bytes, 404 for unknown ids, 401
  //     without the session cookie.
  void InstallStandardAccount(const StandardAccount& account);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // TCP connections accepted since the start (never reset).
  size_t AcceptedConnections() const;
  // TLS handshakes that resumed an earlier session instead of a full handshake (never reset).
  size_t ResumedTlsSessions() const;

  struct Impl;  // the server's state; defined in the .cpp only

 private:
  explicit FakeGarmin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A gzip member that inflates to `size` zero bytes: about 1 KB for each MiB (2 GiB give about
// 2 MB). Made piece by piece, so that the zeros are never held whole.
std::string GzipOfZeros(uint64_t size);

// The value of a form field in an application/x-www-form-urlencoded body, decoded.
std::optional<std::string> FormValue(std::string_view body, std::string_view name);

}  // namespace trevolo::fakes
