#include "tools/standin/standin_service.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include <strings.h>

#include "testing/fake_garmin.h"
#include "util/decimal_int.h"
#include "util/log.h"

namespace trevolo::standin {

using fakes::FakeGarmin;
using fakes::FakeResponse;
using fakes::RecordedRequest;

namespace {

constexpr char kSignInPath[] = "/signin";
constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
constexpr char kExportPrefix[] = "/modern/proxy/download-service/export/fit/activity/";
constexpr char kPageCookie[] = "GARMIN-SSO-CSRF";
constexpr char kSessionCookie[] = "SESSIONID";
constexpr int64_t kDefaultLimit = 20;

// The three field names, and the hidden value "true", are what SignIn compares, so the form and
// that check have to change together.
constexpr char kSignInPage[] =
    "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
    "<form method=\"post\" action=\"/signin\">\n"
    "<input name=\"username\"> <input name=\"password\" type=\"password\">\n"
    "<input name=\"embed\" type=\"hidden\" value=\"true\"> <button>Sign in</button>\n"
    "</form></body></html>\n";

// What a broken export serves instead of a FIT file: the kind of page a web service shows
// when something went wrong behind it.
constexpr char kBrokenExportPage[] =
    "<!DOCTYPE html>\n<html><head><title>Export unavailable</title></head>\n"
    "<body><h1>Sorry, this activity cannot be exported right now.</h1></body></html>\n";

// Returns 32 hex digits, four random bits each. Hex needs no quoting or escaping in a Set-Cookie
// value.
std::string RandomToken() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += kHex[device() % 16];
  return token;
}

// The value of the named cookie in the request's Cookie headers, or "".
std::string CookieValue(const RecordedRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    // The length test matters because strncasecmp looks at six characters, so a longer name such
    // as "Cookie2" would otherwise match.
    if (header.name.size() != 6 || strncasecmp(header.name.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      // For the last item end is npos, and substr then takes all that remains. With "a=1;
      // SESSIONID=ab" the items are "a=1" and " SESSIONID=ab", whose leading space is stripped
      // before the name is compared.
      std::string_view item = rest.substr(0, end);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      const size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) {
        std::string_view value = item.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
      // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // never end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return "";
}

// A decimal integer (optional minus sign), or nullopt.
std::optional<int64_t> ParseInteger(std::string_view text) {
  const DecimalInt parsed = ParseDecimalInt(text);
  if (parsed.outcome != DecimalInt::kOk) return std::nullopt;
  return parsed.value;
}

// The request target as it may go into a log line: printable ASCII kept, other bytes as %XX.
std::string Printable(std::string_view target) {
  std::string out;
  for (unsigned char c : target) {
    if (c >= 0x21 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating NUL: a newline becomes %0A,
      // so a target cannot split a log line.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// Shared by the server's threads. The const members are read without a lock; the token sets and
// the refusal counter need mu, which is not recursive, so a handler must call SignedIn before
// taking it.
struct StandinService::State {
  State(StandinOptions o, std::vector<DemoActivity> a, LineSink& sink)
      : options(std::move(o)), activities(std::move(a)), logger(sink, RealClock()) {
    // Maps an id to its index in activities; if an id occurs twice, the later entry wins.
    for (size_t i = 0; i < activities.size(); ++i) by_id[activities[i].id] = i;
  }

  bool SignedIn(const RecordedRequest& r) {
    const std::string token = CookieValue(r, kSessionCookie);
    std::lock_guard lock(mu);
    return !token.empty() && sessions.contains(token);
  }

  FakeResponse SignInPage(const RecordedRequest&) {
    const std::string token = RandomToken();
    {
      // The token is stored before the response is returned, so a client that posts the form at
      // once finds it known.
      std::lock_guard lock(mu);
      pages.insert(token);
    }
    return FakeResponse::WithStatus(200, kSignInPage)
        .Header("Content-Type", "text/html; charset=utf-8")
        .SetCookie(std::string(kPageCookie) + "=" + token + "; Path=/; Secure; HttpOnly");
  }

  FakeResponse SignIn(const RecordedRequest& r) {
    const std::string page_token = CookieValue(r, kPageCookie);
    bool page_ok = false;
    {
      std::lock_guard lock(mu);
      // The page token is looked up but not removed, so one page cookie can serve several sign-in
      // attempts.
      page_ok = !page_token.empty() && pages.contains(page_token);
    }
    const bool ok = !options.fail_signin && page_ok &&
                    fakes::FormValue(r.body, "username") == options.email &&
                    fakes::FormValue(r.body, "password") == options.password &&
                    fakes::FormValue(r.body, "embed") == "true";
    if (!ok) {
      return FakeResponse::WithStatus(401, "<html><body>Invalid sign-in</body></html>\n")
          .Header("Content-Type", "text/html; charset=utf-8");
    }
    const std::string token = RandomToken();
    {
      std::lock_guard lock(mu);
      sessions.insert(token);
    }
    return FakeResponse::WithStatus(200, "<html><body>Signed in</body></html>\n")
        .Header("Content-Type", "text/html; charset=utf-8")
        .SetCookie(std::string(kSessionCookie) + "=" + token + "; Path=/; Secure; HttpOnly");
  }

  FakeResponse Listing(const RecordedRequest& r) {
    if (!SignedIn(r)) return FakeResponse::WithStatus(401);
    // The faults come after the session check and before the query is read: fail_listing wins over
    // inflating_listing, and with either set a malformed start still gets the fault's answer
    // rather than 400.
    if (options.fail_listing) {
      return FakeResponse::WithStatus(500, R"({"message":"listing unavailable"})")
          .Header("Content-Type", "application/json");
    }
    if (options.inflating_listing) return Inflating().Header("Content-Type", "application/json");
    const auto start_text = r.QueryParam("start");
    const auto limit_text = r.QueryParam("limit");
    // An absent parameter takes its default, while a present but malformed one becomes nullopt and
    // leads to 400. No limit means 20; limit=abc is refused.
    const auto start = start_text ? ParseInteger(*start_text) : std::optional<int64_t>(0);
    const auto limit =
        limit_text ? ParseInteger(*limit_text) : std::optional<int64_t>(kDefaultLimit);
    if (!start || !limit) return FakeResponse::WithStatus(400);
    return FakeResponse::WithStatus(200, ListingBody(activities, *start, *limit))
        .Header("Content-Type", "application/json;charset=UTF-8");
  }

  FakeResponse Export(const RecordedRequest& r) {
    if (!SignedIn(r)) return FakeResponse::WithStatus(401);
    // sizeof counts the terminating NUL, hence the minus 1. The handler is registered for this
    // prefix, so the path is long enough for substr; "42" after it gives 42, and "42/x" gives
    // nullopt and then 404.
    const auto id = ParseInteger(std::string_view(r.path).substr(sizeof(kExportPrefix) - 1));
    const auto it = id ? by_id.find(*id) : by_id.end();
    if (it == by_id.end()) return FakeResponse::WithStatus(404);
    if (options.rate_limit_seconds) {
      int refused = 0;
      {
        std::lock_guard lock(mu);
        // Successive calls yield 1, 2, then 0 for good: 429, 503, then normal service. The count
        // is shared by all sessions and activities, and requests answered 401 or 404 above do not
        // use it up.
        refused = rate_limited < 2 ? ++rate_limited : 0;
      }
      if (refused != 0) {
        return FakeResponse::WithStatus(refused == 1 ? 429 : 503, refused == 1
                                                                      ? "Too Many Requests\n"
                                                                      : "Service Unavailable\n")
            .Header("Content-Type", "text/plain; charset=utf-8")
            .Header("Retry-After", std::to_string(*options.rate_limit_seconds));
      }
    }
    // An id listed in both fault sets gets the inflating body, as this test comes first.
    if (options.inflating_exports.contains(*id)) {
      return Inflating().Header("Content-Type", "application/octet-stream");
    }
    if (options.broken_exports.contains(*id)) {
      return FakeResponse::WithStatus(200, kBrokenExportPage)
          .Header("Content-Type", "text/html; charset=utf-8");
    }
    return FakeResponse::WithStatus(200, activities[it->second].fit)
        .Header("Content-Type", "application/octet-stream")
        .Header("Content-Disposition", "attachment; filename=\"" + std::to_string(*id) + ".fit\"");
  }

  // 2 MB of gzip that inflate to 2 GiB of zeros, made once.
  FakeResponse Inflating() {
    // Threads arriving together wait here until the body is made; afterwards it is not written
    // again, so it is read without mu. The uint64_t keeps 2 << 30 (2147483648) from overflowing an
    // int.
    std::call_once(inflating_made,
                   [this] { inflating_body = fakes::GzipOfZeros(uint64_t{2} << 30); });
    FakeResponse response = FakeResponse::WithStatus(200, inflating_body);
    response.gzipped = true;
    return response;
  }

  // Wraps a handler: logs the request line and its status, and drops the fake's record of the
  // request (it holds the form body).
  fakes::FakeHandler Logged(FakeResponse (State::*handler)(const RecordedRequest&)) {
    // The lambda keeps a raw pointer to this State, so the State must outlive the server that
    // calls it. A null handler stands for an unmatched request and gives 404.
    return [this, handler](const RecordedRequest& r) {
      FakeResponse response =
          handler == nullptr ? FakeResponse::WithStatus(404) : (this->*handler)(r);
      logger.Print(r.method + " " + Printable(r.target) + " -> " + std::to_string(response.status));
      fake->ClearRequests();
      return response;
    };
  }

  const StandinOptions options;                // constant after construction
  const std::vector<DemoActivity> activities;  // constant after construction
  std::map<int64_t, size_t> by_id;             // constant after construction
  Logger logger;

  std::mutex mu;
  std::set<std::string> pages;     // page cookies handed out; guarded by mu
  std::set<std::string> sessions;  // session cookies handed out; guarded by mu
  int rate_limited = 0;            // exports refused for --rate-limit so far; guarded by mu
  std::once_flag inflating_made;
  std::string inflating_body;  // set once, under inflating_made

  // Last, so that it stops (and no handler runs any more) before the rest goes.
  std::unique_ptr<FakeGarmin> fake;
};

Result<std::unique_ptr<StandinService>> StandinService::Start(StandinOptions options,
                                                              std::vector<DemoActivity> activities,
                                                              LineSink& log) {
  // Copied out first because options is moved from on the next line.
  const int port = options.port;
  auto state = std::make_unique<State>(std::move(options), std::move(activities), log);
  auto fake = FakeGarmin::Start(FakeGarmin::Options{.tls = true, .threads = 4, .port = port});
  if (!fake.ok()) return fake.error();
  // Must precede the registrations below, since each wrapped handler dereferences fake.
  state->fake = std::move(*fake);
  FakeGarmin& f = *state->fake;
  f.On("GET", kSignInPath, state->Logged(&State::SignInPage));
  f.On("POST", kSignInPath, state->Logged(&State::SignIn));
  f.On("GET", kListingPath, state->Logged(&State::Listing));
  f.OnPrefix("GET", kExportPrefix, state->Logged(&State::Export));
  f.OnUnmatched(state->Logged(nullptr));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<StandinService>(new StandinService(std::move(state)));
}

StandinService::StandinService(std::unique_ptr<State> state) : state_(std::move(state)) {}

StandinService::~StandinService() { state_->fake.reset(); }

std::string StandinService::BaseUrl() const { return state_->fake->BaseUrl(); }

// Asks the server rather than options.port, which stays 0 when any free port was requested.
int StandinService::Port() const { return state_->fake->Port(); }

std::string StandinService::CaFile() const { return state_->fake->CaFile(); }

}  // namespace trevolo::standin
