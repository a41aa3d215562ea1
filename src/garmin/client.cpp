/*
 * Signs in to the service, keeps the session's cookies and sends the listing and export requests
 * with them. Both calls go through GetSignedIn, which signs in when needed, can renew a refused
 * session, and reports load refusals to the back-off. The session is shared by all threads under
 * session_mu, while login_mu is held across a whole sign-in; where both are needed, login_mu is
 * taken first. A call that succeeds ends with the configured pause, and one that fails returns
 * without it.
 */
#include "garmin/client.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <utility>

#include "garmin/form_encoding.h"
#include "garmin/http_transport.h"
#include "garmin/listing_decoder.h"
#include "util/mutex.h"

namespace trevolo {
namespace {

TransportSettings SettingsFor(const ClientConfig& config) {
  TransportSettings s;
  s.timeout = config.timeout;
  s.ca_file = config.ca_file;
  s.ca_dir = config.ca_dir;
  s.proxy = config.proxy;
  return s;
}

// Hands the body of a 200 answer on to an ExportSink; other answers' bodies stay with the
// response.
class ExportBody final : public BodySink {
 public:
  // Keeps a reference, so the sink must outlive every request made with this body.
  explicit ExportBody(ExportSink& sink) : sink_(sink) {}
  // Refusing other statuses keeps the page of a 401 or 403 out of the sink, so the repeated
  // request after a renewal starts with nothing handed on yet.
  bool Begin(long status) override { return status == 200; }
  Status Append(std::string_view bytes) override { return sink_.Append(bytes); }

 private:
  ExportSink& sink_;
};

// Keeps the order of the header lines and skips those that ParseSetCookie rejects, so one bad
// cookie does not fail the sign-in.
std::vector<Cookie> CookiesOf(const HttpResponse& response) {
  std::vector<Cookie> cookies;
  for (const std::string& line : response.Values("Set-Cookie")) {
    if (auto c = ParseSetCookie(line)) cookies.push_back(std::move(*c));
  }
  return cookies;
}

}  // namespace

struct Client::Impl {
  // transport is built from the member config, not from the moved-from parameter; this relies on
  // config being declared before transport.
  explicit Impl(ClientConfig c) : config(std::move(c)), transport(SettingsFor(config)) {
    session.Username = config.email;
    session.Password = config.password;
    if (!config.clock) config.clock = RealClock();
    // Having a value is what counts: an empty list also starts the session as signed in, and its
    // requests then go out without a Cookie header.
    if (config.restored_cookies) {
      session.Cookies = *config.restored_cookies;
      session.Authenticated = true;
      restored = true;
    }
  }

  // The Cookie header as the session's list stands now; empty when the list is.
  std::string CookieHeaderNow() const {
    MutexLock lock(session_mu);
    return CookieHeader(session.Cookies);
  }

  bool Authenticated() const {
    MutexLock lock(session_mu);
    return session.Authenticated;
  }

  // The whole sign-in.
  Status LoginLocked() REQUIRES(login_mu) {
    std::string username;
    std::string password;
    std::string user_agent;
    {
      // The credentials are copied out so that session_mu is not held during the network calls;
      // State and SessionSnapshot stay quick while a sign-in runs.
      MutexLock lock(session_mu);
      username = session.Username;
      password = session.Password;
      user_agent = session.UserAgent;
    }
    if (username.empty() || password.empty()) {
      return Error("GARMIN_EMAIL and GARMIN_PASSWORD environment variables required",
                   ErrorKind::kInvalidArgument);
    }
    const std::string url = config.base_url + "/signin";

    HttpRequest page;
    page.method = "GET";
    page.url = url;
    page.headers = {{"User-Agent", user_agent}};
    // Only the status and the cookies of the sign-in page are used.
    page.read_body = false;
    auto page_response = transport.Do(page);
    if (!page_response.ok()) return page_response.error();
    // Only a load refusal stops here, and only when a back-off is configured. After any other
    // status of the page the form is still posted, and the answer to the post decides.
    if (NoteRefusal(*page_response)) {
      // Asked to wait: the form is not posted.
      return Error(fmt::format("login failed with status: {}", page_response->status),
                   ErrorKind::kStatus);
    }

    std::string cookie_header;
    {
      MutexLock lock(session_mu);
      // Replaces whatever an earlier session left, so the post carries just the cookies this page
      // set. Those of the post's answer are appended to them further down.
      session.Cookies = CookiesOf(*page_response);
      cookie_header = CookieHeader(session.Cookies);
    }

    HttpRequest post;
    post.method = "POST";
    post.url = url;
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"User-Agent", user_agent}};
    if (!cookie_header.empty()) post.headers.push_back({"Cookie", cookie_header});
    post.body = EncodeForm({{"username", username}, {"password", password}, {"embed", "true"}});
    post.read_body = false;
    auto post_response = transport.Do(post);
    if (!post_response.ok()) return post_response.error();

    if (post_response->status != 200) {
      NoteRefusal(*post_response);
      return Error(fmt::format("login failed with status: {}", post_response->status),
                   ErrorKind::kStatus);
    }
    std::vector<Cookie> more = CookiesOf(*post_response);
    std::vector<Cookie> signed_in;
    {
      MutexLock lock(session_mu);
      for (Cookie& c : more) session.Cookies.push_back(std::move(c));
      session.Authenticated = true;
      restored = false;
      // Copied under the lock but handed over after it is released, so the callback may call State
      // or SessionSnapshot. login_mu is still held at that point, so the callback must not call
      // Login or anything else that may sign in.
      if (config.on_signed_in) signed_in = session.Cookies;
    }
    if (config.on_signed_in) config.on_signed_in(signed_in);
    return OkStatus();
  }

  // Records a refusal for load with the back-off; true when the response is one.
  bool NoteRefusal(const HttpResponse& response) {
    // Without a back-off every response counts as no refusal, a 429 included.
    if (!config.backoff) return false;
    const std::vector<std::string> retry_after = response.Values("Retry-After");
    if (!Backoff::IsRefusal(response.status, !retry_after.empty())) return false;
    // Only the first Retry-After value is used. The view points into the local vector, which
    // outlives this call.
    config.backoff->Refused(response.status, retry_after.empty()
                                                 ? std::nullopt
                                                 : std::optional<std::string_view>(retry_after[0]));
    return true;
  }

  // Forgets the session the service refused: the next call signs in again.
  void ClearSession() {
    {
      // Waits for a running sign-in to finish, so its cookies are not wiped halfway through.
      MutexLock login(login_mu);
      MutexLock lock(session_mu);
      session.Cookies.clear();
      session.Authenticated = false;
      restored = false;
    }
    // Runs with neither mutex held, so this callback may use the client freely.
    if (config.on_session_cleared) config.on_session_cleared();
  }

  // What a GET asks for beside its URL.
  struct GetOptions {
    bool accept_json = false;
    size_t max_body_bytes = 0;      // 0: no limit
    BodySink* body_sink = nullptr;  // null: the body goes to the response
  };

  // A GET with the session's cookies, signing in first when the session is not. With
  // renew_refused_session, a 401 or 403 clears the session, signs in and sends the request
  // once more, once per run.
  Result<HttpResponse> GetSignedIn(const std::string& url, const GetOptions& options) {
    if (Status s = EnsureSignedIn(); !s.ok()) return s.error();
    Result<HttpResponse> response = Get(url, options);
    // The exchange stands last so that the run's one renewal is spent only on an actual 401 or 403
    // with the option on. When several threads are refused together, exactly one gets true and
    // renews; the others return their refusal as it is.
    if (response.ok() && (response->status == 401 || response->status == 403) &&
        config.renew_refused_session && renewal_available.exchange(false)) {
      ClearSession();
      // When the new sign-in fails, the caller gets the sign-in error and not the original 401 or
      // 403.
      if (Status s = EnsureSignedIn(); !s.ok()) return s.error();
      response = Get(url, options);
    }
    // Looking at the final response is enough: a first answer that was replaced was a 401 or 403,
    // which is never a load refusal.
    if (response.ok()) NoteRefusal(*response);
    return response;
  }

  // Signs in unless the session already is; one sign-in at a time, and a caller that waited
  // for another's successful sign-in does not sign in again.
  Status EnsureSignedIn() {
    if (Authenticated()) return OkStatus();
    MutexLock login(login_mu);
    // Checked again because another thread may have signed in while this one waited for login_mu.
    if (Authenticated()) return OkStatus();
    return LoginLocked();
  }

  // A GET with the session's cookies.
  Result<HttpResponse> Get(const std::string& url, const GetOptions& options) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.max_body_bytes = options.max_body_bytes;
    request.body_sink = options.body_sink;
    std::string user_agent;
    {
      MutexLock lock(session_mu);
      user_agent = session.UserAgent;
    }
    request.headers.push_back({"User-Agent", user_agent});
    if (options.accept_json) request.headers.push_back({"Accept", "application/json"});
    // Built anew for each request, so the repeat after a renewal carries the new cookies.
    if (std::string cookies = CookieHeaderNow(); !cookies.empty()) {
      request.headers.push_back({"Cookie", std::move(cookies)});
    }
    return transport.Do(request);
  }

  // The constructor still fills in a null clock; after that it is read without a lock.
  ClientConfig config;            // constant after construction
  const HttpTransport transport;  // safe for concurrent use
  Mutex login_mu;                 // held through one whole sign-in
  mutable Mutex session_mu;
  Session session GUARDED_BY(session_mu);
  bool restored GUARDED_BY(session_mu) = false;  // the cookies came from restored_cookies
  std::atomic<bool> renewal_available{true};     // a refused session may be renewed in this run
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Client::~Client() = default;

Status Client::Login() {
  // Signs in even when the session already is, unlike EnsureSignedIn.
  MutexLock login(impl_->login_mu);
  return impl_->LoginLocked();
}

Result<std::vector<GarminActivity>> Client::GetActivities(int64_t start, int64_t limit) {
  const std::string url = fmt::format(
      "{}/modern/proxy/activitylist-service/activities/search/activities?start={}&limit={}",
      impl_->config.base_url, start, limit);
  auto response = impl_->GetSignedIn(
      url, {.accept_json = true, .max_body_bytes = impl_->config.max_listing_bytes});
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return Error(fmt::format("failed to get activities: status {}", response->status),
                 ErrorKind::kStatus);
  }
  auto listing = DecodeListing(response->body);
  if (!listing.ok()) return listing.error();
  // Reached only once the listing has been decoded; a bad status or unreadable JSON returns before
  // the pause.
  impl_->config.clock->Sleep(impl_->config.pause);
  return std::move(listing->ActivityList);
}

namespace {

// For activity 1001 and an empty format the path ends in "export/fit/activity/1001".
std::string ExportUrl(const std::string& base_url, int64_t activityID, std::string_view format) {
  const std::string_view fmt_text = format.empty() ? std::string_view("fit") : format;
  return fmt::format("{}/modern/proxy/download-service/export/{}/activity/{}", base_url, fmt_text,
                     activityID);
}

Error DownloadStatusError(int64_t activityID, long status) {
  return Error(fmt::format("failed to download activity {}: status {}", activityID, status),
               ErrorKind::kStatus);
}

}  // namespace

Result<std::string> Client::DownloadActivity(int64_t activityID, std::string_view format) {
  auto response = impl_->GetSignedIn(ExportUrl(impl_->config.base_url, activityID, format),
                                     {.max_body_bytes = impl_->config.max_export_bytes});
  if (!response.ok()) return response.error();
  if (response->status != 200) return DownloadStatusError(activityID, response->status);
  impl_->config.clock->Sleep(impl_->config.pause);
  return std::move(response->body);
}

Status Client::DownloadActivityTo(int64_t activityID, std::string_view format, ExportSink& sink) {
  // Lives on this stack frame through both the request and its possible repeat.
  ExportBody body(sink);
  auto response =
      impl_->GetSignedIn(ExportUrl(impl_->config.base_url, activityID, format),
                         {.max_body_bytes = impl_->config.max_export_bytes, .body_sink = &body});
  if (!response.ok()) return response.error();
  // By now the bytes of a 200 answer have already gone to the sink; for other statuses it received
  // none.
  if (response->status != 200) return DownloadStatusError(activityID, response->status);
  impl_->config.clock->Sleep(impl_->config.pause);
  return OkStatus();
}

Session Client::SessionSnapshot() const {
  MutexLock lock(impl_->session_mu);
  return impl_->session;
}

// Sets the allowance back to one; calls do not add up, and a renewal not used in the last run is
// not carried over.
void Client::BeginRun() { impl_->renewal_available = true; }

SessionState Client::State() const {
  MutexLock lock(impl_->session_mu);
  // Tested first because restored only says how a signed-in session came about.
  if (!impl_->session.Authenticated) return SessionState::kSignedOut;
  return impl_->restored ? SessionState::kRestored : SessionState::kSignedIn;
}

std::shared_ptr<Client> NewClient(ClientConfig config) {
  return std::make_shared<Client>(std::move(config));
}

}  // namespace trevolo
