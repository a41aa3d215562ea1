// trevolo-standin: a stand-in for the Garmin Connect web service on 127.0.0.1, serving demo
// activities it writes itself, so that trevolo can be tried without an account. Runs until
// SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/standin/demo_activities.h"
#include "tools/standin/standin_service.h"
#include "util/decimal_int.h"
#include "util/line_sink.h"
#include "util/time_text.h"

namespace {

using namespace trevolo::standin;

constexpr int kDefaultPort = 8443;
constexpr int kDefaultActivities = 6;
constexpr int kMaxActivities = 1000;

// Goes to stdout when asked for with --help and to stderr after a mistake. The arguments at the
// end must keep the order of the conversions in the text.
void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: trevolo-standin [options]\n"
               "A stand-in for the Garmin Connect web service on https://127.0.0.1, serving demo\n"
               "activities (running, cycling, pool swimming) that it writes itself.\n"
               "\n"
               "  --port N              port to listen on (default %d; 0 picks a free one)\n"
               "  --ca-file PATH        write the CA certificate there, for SSL_CERT_FILE\n"
               "                        (default: a file in a temporary folder, removed at exit)\n"
               "  --email ADDRESS       the account's e-mail address (default %s)\n"
               "  --password TEXT       the account's password (default %s)\n"
               "  --activities N        how many activities to serve (default %d, at most %d)\n"
               "  --newest-date DATE    local day (YYYY-MM-DD) of the newest activity; one a day\n"
               "                        before it (default yesterday)\n"
               "  --fail-signin         refuse every sign-in with status 401\n"
               "  --fail-listing        answer the activity listing with status 500\n"
               "  --broken-export ID    serve an HTML page instead of the FIT file of activity ID\n"
               "                        (\"newest\": the newest one; may be given more than once)\n"
               "  --rate-limit SECONDS  answer the first export download 429 and the second 503,\n"
               "                        both with Retry-After: SECONDS (to try SYNC_BACKOFF=on)\n"
               "  --inflating-listing   answer the listing with 2 MB of gzip that inflate to\n"
               "                        2 GiB of zeros\n"
               "  --inflating-export ID answer that export the same way (repeatable)\n"
               "  --help                show this text\n",
               kDefaultPort, kDemoEmail, kDemoPassword, kDefaultActivities, kMaxActivities);
}

// Accepts a number within lo and hi, both included. On failure the target keeps its old value and
// the caller prints the message.
bool ParseInt(const char* text, long long lo, long long hi, long long* out) {
  const trevolo::DecimalInt v = trevolo::ParseDecimalInt(text);
  if (v.outcome != trevolo::DecimalInt::kOk || v.value < lo || v.value > hi) return false;
  *out = v.value;
  return true;
}

bool ParseDate(const char* text, std::chrono::year_month_day* out) {
  const std::optional<int64_t> days = trevolo::ParseDayText(text);
  // The parser gives a count of days since 1970-01-01, which is turned back into a calendar date
  // here. The target is left alone when the text isn't a date.
  if (!days) return false;
  *out = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{*days}}};
  return true;
}

std::string DurationText(uint32_t ms) {
  // Drops the milliseconds: 3,725,900 ms is 3725 s and prints as 1:02:05. Even the largest 32-bit
  // input fits the buffer, as it comes to less than 1200 hours.
  const uint32_t s = ms / 1000;
  char text[16];
  std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

// Returns 2 for a bad command line, 1 when the service can't start or the CA file can't be
// written, and 0 after --help or a stop signal.
int main(int argc, char** argv) {
  StandinOptions options;
  options.port = kDefaultPort;
  DemoPlan plan;
  plan.count = kDefaultActivities;
  // Replaces the plan's fixed default date, so that the activities look recent unless
  // --newest-date says otherwise.
  plan.newest_day = Yesterday();
  std::string ca_file;
  // Ids aren't known until the activities are made, so "newest" is noted here and resolved after
  // that.
  bool broken_newest = false;

  // These are the values getopt_long returns for the options. They start at 1 and stay far below
  // '?', which it returns for an unknown option or a missing argument.
  enum {
    kPort = 1,
    kCaFile,
    kEmail,
    kPassword,
    kActivities,
    kNewest,
    kFailSignin,
    kFailListing,
    kBroken,
    kRateLimit,
    kInflatingListing,
    kInflatingExport,
    kHelp
  };
  // The null third member makes getopt_long return the fourth. The row of zeros marks the end of
  // the table and has to stay last.
  static const option kLong[] = {
      {"port", required_argument, nullptr, kPort},
      {"ca-file", required_argument, nullptr, kCaFile},
      {"email", required_argument, nullptr, kEmail},
      {"password", required_argument, nullptr, kPassword},
      {"activities", required_argument, nullptr, kActivities},
      {"newest-date", required_argument, nullptr, kNewest},
      {"fail-signin", no_argument, nullptr, kFailSignin},
      {"inflating-listing", no_argument, nullptr, kInflatingListing},
      {"inflating-export", required_argument, nullptr, kInflatingExport},
      {"fail-listing", no_argument, nullptr, kFailListing},
      {"broken-export", required_argument, nullptr, kBroken},
      {"rate-limit", required_argument, nullptr, kRateLimit},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  // The empty string means there are no short options. getopt_long reports a bad option on stderr
  // itself, and the default case then adds the usage text.
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    long long n = 0;
    switch (c) {
      case kPort:
        if (!ParseInt(optarg, 0, 65535, &n)) {
          std::fprintf(stderr, "trevolo-standin: --port wants a number from 0 to 65535\n");
          return 2;
        }
        options.port = static_cast<int>(n);
        break;
      case kCaFile:
        ca_file = optarg;
        break;
      case kEmail:
        options.email = optarg;
        break;
      case kPassword:
        options.password = optarg;
        break;
      case kActivities:
        if (!ParseInt(optarg, 0, kMaxActivities, &n)) {
          std::fprintf(stderr, "trevolo-standin: --activities wants a number from 0 to %d\n",
                       kMaxActivities);
          return 2;
        }
        plan.count = static_cast<int>(n);
        break;
      case kNewest:
        if (!ParseDate(optarg, &plan.newest_day)) {
          std::fprintf(stderr, "trevolo-standin: --newest-date wants a date as YYYY-MM-DD\n");
          return 2;
        }
        break;
      case kFailSignin:
        options.fail_signin = true;
        break;
      case kFailListing:
        options.fail_listing = true;
        break;
      case kBroken:
        // Ids are plain numbers, so the word can't be mistaken for one. The option may be
        // repeated, and ids collect in a set.
        if (std::string_view(optarg) == "newest") {
          broken_newest = true;
        } else if (ParseInt(optarg, INT64_MIN, INT64_MAX, &n)) {
          options.broken_exports.insert(n);
        } else {
          std::fprintf(stderr,
                       "trevolo-standin: --broken-export wants an activity id or \"newest\"\n");
          return 2;
        }
        break;
      case kRateLimit:
        if (!ParseInt(optarg, 1, 86400, &n)) {
          std::fprintf(stderr, "trevolo-standin: --rate-limit wants seconds from 1 to 86400\n");
          return 2;
        }
        options.rate_limit_seconds = static_cast<int>(n);
        break;
      case kInflatingListing:
        options.inflating_listing = true;
        break;
      case kInflatingExport:
        // Takes a number and nothing else; the word "newest" is refused here, unlike with
        // --broken-export.
        if (!ParseInt(optarg, INT64_MIN, INT64_MAX, &n)) {
          std::fprintf(stderr, "trevolo-standin: --inflating-export wants an activity id\n");
          return 2;
        }
        options.inflating_exports.insert(n);
        break;
      case kHelp:
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  // After the loop optind points at the first argument that isn't an option. There are no
  // positional arguments, so one left over is an error.
  if (optind < argc) {
    std::fprintf(stderr, "trevolo-standin: unexpected argument: %s\n", argv[optind]);
    Usage(stderr);
    return 2;
  }
  if (options.email.empty() || options.password.empty()) {
    std::fprintf(stderr, "trevolo-standin: --email and --password must not be empty\n");
    return 2;
  }

  // Every thread started from here on inherits the blocked stop signals; main takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to come before the service starts, because a thread takes its signal mask from the thread
  // that creates it. sigwait needs the signals blocked too. A Ctrl-C during startup stays pending
  // and ends the program once sigwait is reached.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<DemoActivity> activities = MakeDemoActivities(plan);
  // The list is newest first, so the front is the one meant. With --activities 0 there is none,
  // and the option has no effect.
  if (broken_newest && !activities.empty()) options.broken_exports.insert(activities.front().id);
  // The table is built now because the activities are moved into the service, but it is printed
  // later, once the service is known to run.
  std::ostringstream listed;
  for (const DemoActivity& a : activities) {
    char line[160];
    // The distance is in centimetres, so dividing by 100,000 gives kilometres: 1,234,567 cm prints
    // as 1234567 / 100000 = 12.35 km.
    std::snprintf(line, sizeof line, "    %-12lld %s  %-13s %-15s %7.2f km  %s%s\n",
                  static_cast<long long>(a.id), a.start_time_local.c_str(), TypeKey(a.sport),
                  a.name.c_str(), a.summary.total_distance / 100000.0,
                  DurationText(a.summary.total_timer_time).c_str(),
                  options.broken_exports.contains(a.id) ? "  (broken export)" : "");
    listed << line;
  }
  for (int64_t id : options.broken_exports) {
    // An id that matches no activity gets a note and the run goes on, since it does no harm to the
    // others.
    bool served = false;
    for (const DemoActivity& a : activities) served = served || a.id == id;
    if (!served)
      std::fprintf(stderr, "trevolo-standin: note: --broken-export %lld is not a served activity\n",
                   static_cast<long long>(id));
  }

  // The options and activities are moved into the service below, and their contents can't be
  // relied on after that. What the banner needs is copied first.
  const size_t count = activities.size();
  const bool fail_signin = options.fail_signin;
  const bool fail_listing = options.fail_listing;
  const std::optional<int> rate_limit = options.rate_limit_seconds;
  const bool inflating_listing = options.inflating_listing;
  const std::set<int64_t> inflating_exports = options.inflating_exports;
  const std::string email = options.email;
  const std::string password = options.password;
  auto service =
      StandinService::Start(std::move(options), std::move(activities), trevolo::StdoutSink());
  if (!service.ok()) {
    std::fprintf(stderr, "trevolo-standin: %s\n", service.error().message().c_str());
    return 1;
  }
  // Without --ca-file the service's own file is named in the banner. Otherwise it is copied to the
  // given path, and an earlier run's file there is replaced.
  if (ca_file.empty()) {
    ca_file = (*service)->CaFile();
  } else {
    std::error_code ec;
    // This overload reports failure through the error code instead of throwing, so the message can
    // name the path.
    std::filesystem::copy_file((*service)->CaFile(), ca_file,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "trevolo-standin: cannot write %s: %s\n", ca_file.c_str(),
                   ec.message().c_str());
      return 1;
    }
    // Lets other accounts read the certificate, whatever mode the copy was created with. The
    // result isn't checked, so a failure here doesn't stop the run.
    chmod(ca_file.c_str(), 0644);
  }

  std::printf("trevolo-standin: a stand-in for the Garmin Connect web service\n");
  // The address is asked of the service and not built from the option, since --port 0 leaves the
  // choice of port until startup.
  std::printf("  GARMIN_BASE_URL=%s\n", (*service)->BaseUrl().c_str());
  std::printf("  SSL_CERT_FILE=%s\n", ca_file.c_str());
  std::printf("  GARMIN_EMAIL=%s\n", email.c_str());
  // A password chosen by the user isn't echoed to the terminal or a log. The demo one is printed
  // so that it can be copied.
  if (password != kDemoPassword) {
    std::printf("  GARMIN_PASSWORD=(the password given with --password)\n");
  } else {
    std::printf("  GARMIN_PASSWORD=%s\n", password.c_str());
  }
  std::printf("  %zu activities, newest first:\n%s", count, listed.str().c_str());
  if (fail_signin) std::printf("  fault: every sign-in is refused with 401\n");
  if (fail_listing) std::printf("  fault: the activity listing answers 500\n");
  if (rate_limit) {
    std::printf("  fault: the first export answers 429, the second 503, Retry-After: %d\n",
                *rate_limit);
  }
  if (inflating_listing) std::printf("  fault: the listing inflates to 2 GiB of zeros\n");
  for (int64_t id : inflating_exports) {
    std::printf("  fault: the export of %lld inflates to 2 GiB of zeros\n",
                static_cast<long long>(id));
  }
  std::printf("Serving; one line per request below. Stop with Ctrl-C.\n");
  // When stdout is a pipe or file it is buffered in blocks. Without the flush, a script waiting
  // for the banner could see nothing while main sits in sigwait.
  std::fflush(stdout);

  int signal_number = 0;
  // Sleeps until SIGINT or SIGTERM arrives and takes it as a number. No signal handler runs, so
  // the shutdown below is ordinary code.
  sigwait(&stop_signals, &signal_number);
  // Destroys the service here rather than at the return, so that the closing line is printed after
  // it is gone.
  service.value().reset();
  std::printf("trevolo-standin: stopped (%s)\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
