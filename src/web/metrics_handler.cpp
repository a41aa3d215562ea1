/*
 * Renders one scrape of the service's figures as text. Metrics gathers the store's statistics, the
 * sync and request snapshots and the process figures into a MetricsInput, and FormatMetrics works
 * from that alone. Family writes the lines that introduce a metric and has to come before its
 * samples; Sample writes a sample without labels, while labelled ones are formatted in place. The
 * sources are read one after another, so their figures may lie slightly apart in time.
 */
#include "web/metrics_handler.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "util/version.h"
#include "web/process_info.h"

namespace trevolo {

namespace {

constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value with the format's three escapes.
std::string EscapeLabel(std::string_view value) {
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b. A bare quote would end the label early, and a raw line break would cut the sample line
  // in two.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The help text goes in unescaped, so callers must pass text without backslashes or line breaks.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Sample(std::string& out, std::string_view name, double value) {
  out += fmt::format("{} {}\n", name, value);
}

// Kept apart from the double overload so that large counts print exactly; a double cannot hold
// every integer above 2^53.
void Sample(std::string& out, std::string_view name, int64_t value) {
  out += fmt::format("{} {}\n", name, value);
}

// Keeps the fraction of a second: a time 1500 ms after the epoch gives 1.5.
double Seconds(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration<double>(tp.time_since_epoch()).count();
}

}  // namespace

std::string FormatMetrics(const MetricsInput& in) {
  std::string out;
  if (in.stats) {
    Family(out, "trevolo_activities_stored", "gauge", "Activities held in the store.");
    Sample(out, "trevolo_activities_stored", in.stats->Total);
    Family(out, "trevolo_activities_downloaded", "gauge",
           "Stored activities whose FIT file was downloaded.");
    Sample(out, "trevolo_activities_downloaded", in.stats->Downloaded);
  }
  Family(out, "trevolo_sync_runs_total", "counter", "Full syncs finished since start, by result.");
  // Doubled braces are how fmt writes a literal brace. Both results are written even while they
  // are 0, so both series exist from the first scrape.
  out += fmt::format("trevolo_sync_runs_total{{result=\"ok\"}} {}\n", in.sync.runs_ok_total);
  out += fmt::format("trevolo_sync_runs_total{{result=\"error\"}} {}\n", in.sync.runs_error_total);
  Family(out, "trevolo_sync_activities_imported_total", "counter",
         "Activities imported by syncs since start.");
  Sample(out, "trevolo_sync_activities_imported_total", in.sync.imported_total);
  Family(out, "trevolo_sync_activities_failed_total", "counter",
         "Activities whose import failed since start.");
  Sample(out, "trevolo_sync_activities_failed_total", in.sync.failed_total);
  Family(out, "trevolo_sync_last_success_timestamp_seconds", "gauge",
         "End of the last full sync that finished without error, in Unix seconds; 0 before one.");
  Sample(out, "trevolo_sync_last_success_timestamp_seconds",
         in.sync.last_success ? Seconds(*in.sync.last_success) : 0.0);
  Family(out, "trevolo_sync_running", "gauge", "1 while a full sync runs, else 0.");
  // The int64_t picks the integer overload; a plain int would be ambiguous between the two Sample
  // functions.
  Sample(out, "trevolo_sync_running", int64_t{in.sync.running ? 1 : 0});

  Family(out, "trevolo_http_requests_total", "counter",
         "HTTP requests answered since start, by route pattern and status code.");
  // The map is sorted by route and then status, so the lines keep a stable order between scrapes.
  // With no requests counted yet, the family has its HELP and TYPE lines but no sample.
  for (const auto& [key, count] : in.requests) {
    out += fmt::format("trevolo_http_requests_total{{route=\"{}\",code=\"{}\"}} {}\n",
                       EscapeLabel(key.first), key.second, count);
  }

  // A figure that could not be read drops its whole family; a 0 here would pass for a real
  // reading.
  if (in.resident_memory_bytes) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Sample(out, "process_resident_memory_bytes", *in.resident_memory_bytes);
  }
  if (in.start_time_seconds) {
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    Sample(out, "process_start_time_seconds", *in.start_time_seconds);
  }
  Family(out, "trevolo_build_info", "gauge", "The version of this build, as its label; always 1.");
  // A sample's value must be a number, so the version text travels in the label.
  out += fmt::format("trevolo_build_info{{version=\"{}\"}} 1\n", EscapeLabel(in.version));
  return out;
}

// The start time cannot change while the process lives, so it is read here and not at each scrape.
// If that read fails, the figure stays absent for the handler's lifetime.
MetricsHandler::MetricsHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<SyncStatus> sync,
                               std::shared_ptr<RequestMetrics> requests)
    : db_(std::move(db)),
      sync_(std::move(sync)),
      requests_(std::move(requests)),
      start_time_seconds_(ProcessStartTimeSeconds()) {}

Response MetricsHandler::Metrics(RouteContext&) {
  MetricsInput in;
  // A failed read only leaves stats empty; the scrape still answers 200 with the remaining
  // figures.
  if (Result<Stats> stats = db_->GetStats(); stats.ok()) in.stats = *stats;
  in.sync = sync_->Snapshot();
  in.requests = requests_->Snapshot();
  in.resident_memory_bytes = ResidentMemoryBytes();
  in.start_time_seconds = start_time_seconds_;
  in.version = std::string(BuildVersion());
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", kMetricsContentType);
  r.body = FormatMetrics(in);
  return r;
}

}  // namespace trevolo
