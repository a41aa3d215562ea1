// Client: the Garmin Connect client (sign-in, activity listing, export download) on libcurl.
//
// Thread safety: all methods may be called from several threads at once. One sign-in runs at
// a time; readers of the cookie list and the authenticated flag see a consistent state.
//
// Errors: "GARMIN_EMAIL and GARMIN_PASSWORD environment variables required" (kind
// kInvalidArgument), "login failed with status: 401", "failed to get activities: status 500",
// "failed to download activity 1001: status 404" (kind kStatus, with the answer's status and the
// activity's id); transport errors (kind kTransport; an answer longer than its limit below
// among them) and JSON decoding errors (kind kDecode) with their libraries' wording; an
// ExportSink's own error unchanged. The password never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "garmin/activity_source.h"
#include "garmin/backoff.h"
#include "garmin/cookie.h"
#include "garmin/http_transport.h"
#include "garmin/session_state.h"
#include "util/clock.h"

namespace trevolo {

// The sign-in state.
struct Session {
  std::string Username;
  std::string Password;  // kept in memory only
  std::vector<Cookie> Cookies;
  std::string UserAgent = "Trevolo/1.0";
  bool Authenticated = false;
};

inline constexpr char kDefaultGarminBaseUrl[] = "https://connect.garmin.com";

// The most bytes a listing answer and an export may have once decompressed (a listing of 100
// activities is well under 1 MiB, a day-long 1 Hz recording some tens of MiB). A longer answer
// fails its call with a transport error, so a small gzip answer cannot inflate without bound.
inline constexpr size_t kDefaultMaxListingBytes = size_t{64} << 20;  // 64 MiB
inline constexpr size_t kDefaultMaxExportBytes = size_t{512} << 20;  // 512 MiB

struct ClientConfig {
  std::string base_url = kDefaultGarminBaseUrl;   // scheme, host, optional port
  std::string email;                              // GARMIN_EMAIL
  std::string password;                           // GARMIN_PASSWORD
  std::chrono::milliseconds timeout{30000};       // whole request, body included
  std::chrono::nanoseconds pause{2'000'000'000};  // after each successful call
  std::shared_ptr<Clock> clock = RealClock();     // for the pause
  // Trusted certificates: a PEM file and a folder; when empty, the system's store.
  std::string ca_file;
  std::string ca_dir;
  ProxySettings proxy;                                 // none by default
  size_t max_listing_bytes = kDefaultMaxListingBytes;  // see above; 0: no limit
  size_t max_export_bytes = kDefaultMaxExportBytes;    // see above; 0: no limit

  // A session kept across restarts (GARMIN_SESSION_FILE): the session starts signed in with
  // these cookies ("restored") and signs in only once the service refuses them.
  std::optional<std::vector<Cookie>> restored_cookies;
  // A listing or download answered 401 or 403 while signed in clears the session, signs in
  // once more and repeats that request once; at most once per run (BeginRun), a second
  // refusal fails as usual.
  bool renew_refused_session = false;
  // Told of each successful sign-in (with the session's cookies) and of each session that a
  // refusal cleared; on the thread that signed in or was refused. May be empty.
  std::function<void(const std::vector<Cookie>&)> on_signed_in;
  std::function<void()> on_session_cleared;
  // SYNC_BACKOFF=on: where refusals for load (429, 503 with Retry-After) of the sign-in, the
  // listing and the download are recorded. Null: not recorded.
  std::shared_ptr<Backoff> backoff;
};

class Client final : public ActivitySource {
 public:
  explicit Client(ClientConfig config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Signs in (GET and form POST of baseURL + "/signin").
  Status Login();

  Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) override;
  Result<std::string> DownloadActivity(int64_t activityID, std::string_view format) override;
  // The export of a 200 answer goes to sink as it arrives; the pause follows the last byte.
  Status DownloadActivityTo(int64_t activityID, std::string_view format, ExportSink& sink) override;
  void BeginRun() override;

  // A copy of the session as it stands, for tests and diagnostics.
  Session SessionSnapshot() const;

  // Whether the session is signed in, and how.
  SessionState State() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client for the given configuration; does no I/O and cannot fail.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace trevolo
