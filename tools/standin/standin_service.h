// StandinService: a stand-in for the Garmin Connect web service, so that the service can be
// tried and tested without an account. It serves, over HTTPS on 127.0.0.1 with a throw-away
// certificate authority:
//
//   GET  /signin   the sign-in page; sets a page cookie
//   POST /signin   the sign-in form (username, password, embed=true); with the configured
//                  credentials and the page cookie it answers 200 and sets a session cookie,
//                  otherwise 401
//   GET  /modern/proxy/activitylist-service/activities/search/activities?start=S&limit=L
//                  the listing (JSON, newest first) for a signed-in session; 401 without one,
//                  400 for a start or limit that is not a decimal number
//   GET  /modern/proxy/download-service/export/fit/activity/<id>
//                  the FIT file of a listed activity for a signed-in session; 404 for others
//
// Faults on request: a refused sign-in (401), a failing listing (500), exports that are not
// FIT files (an HTML page answered 200), and a listing or exports answered with 2 MB of gzip
// that inflate to 2 GiB of zeros.
//
// One line per request goes to the log sink: method, path with its query, status. Request
// bodies (the form holds the password) and cookies are never written.
//
// Thread safety: requests are served on the service's own threads; the public methods are
// const and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/standin/demo_activities.h"
#include "util/line_sink.h"
#include "util/result.h"

namespace trevolo::standin {

inline constexpr char kDemoEmail[] = "demo@trevolo.example";
inline constexpr char kDemoPassword[] = "trevolo-demo";

struct StandinOptions {
  int port = 0;  // 0: any free port
  std::string email = kDemoEmail;
  std::string password = kDemoPassword;
  bool fail_signin = false;             // POST /signin always answers 401
  bool fail_listing = false;            // the listing answers 500 (after the session check)
  std::set<int64_t> broken_exports;     // these exports answer 200 with an HTML page
  bool inflating_listing = false;       // the listing answers 2 MB of gzip: 2 GiB of zeros
  std::set<int64_t> inflating_exports;  // these exports answer the same
  // Set: the first export download is answered 429 and the second 503, both with this many
  // seconds in Retry-After; every later one is served. For trying SYNC_BACKOFF=on.
  std::optional<int> rate_limit_seconds;
};

class StandinService {
 public:
  // Starts serving `activities`. Fails when the port is taken or the certificates cannot be
  // made. `log` must outlive the service.
  static Result<std::unique_ptr<StandinService>> Start(StandinOptions options,
                                                       std::vector<DemoActivity> activities,
                                                       LineSink& log);
  ~StandinService();  // stops serving; waits for the service's threads
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  std::string BaseUrl() const;  // "https://127.0.0.1:PORT"
  int Port() const;
  // The CA certificate's PEM file (removed when the service stops).
  std::string CaFile() const;

  struct State;  // defined in the .cpp only

 private:
  explicit StandinService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trevolo::standin
