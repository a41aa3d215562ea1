// Whole HTTP requests as bytes, the way a connection delivers them, through the server's
// request reading, the router and the service's handlers (the health check and the four API
// routes) over a store in a temporary folder. Syncs run against a remote service stand-in that
// answers at once. Pipelined requests are served one after the other while the client keeps
// the connection open.
//
// Checked for every answer: a status the server can send; a JSON body that is JSON; no header
// that breaks its line; a Location that stays on this server.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "garmin/activity_source.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "web/web_handler.h"

namespace trevolo {
namespace {

class NullSink final : public LineSink {
 public:
  void Write(std::string_view) override {}
};

// Lists one stored activity and one new one whose export cannot be had: every sync runs both
// branches of the import and leaves the store as it was.
class InstantSource final : public ActivitySource {
 public:
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    GarminActivity stored;
    stored.ActivityID = 1;
    GarminActivity missing;
    missing.ActivityID = 900;
    missing.ActivityType = nlohmann::json{{"typeKey", "running"}};
    return std::vector<GarminActivity>{stored, missing};
  }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("export unavailable", ErrorKind::kStatus);
  }
};

// Rows with texts and numbers that the JSON writer must escape or refuse.
void Fill(SQLiteDB& db) {
  const char* const kTypes[] = {"running",         "quote\" back\\slash",
                                "ctl\x01\x1f\x7f", "bad utf-8 \xff\xc3(",
                                "</script>&<",     "\xe2\x80\xa8 line sep"};
  int64_t id = 1;
  for (const char* type : kTypes) {
    Activity a;
    a.ActivityID = id;
    a.StartTime = Timestamp{1700000000 + id * 86400, 0, 0};
    a.ActivityType = type;
    a.Duration = 1800 * id;
    a.Distance = id == 3 ? 1e308 : 5000.25 * static_cast<double>(id);
    a.AvgPower = id == 4 ? -0.0 : 0.1;
    a.Filename = "data/activities/" + std::to_string(id) + ".fit";
    a.FileType = "fit";
    a.Downloaded = id % 2 == 1;
    (void)db.CreateActivity(a);
    ++id;
  }
}

struct Service {
  std::string dir;
  std::shared_ptr<SQLiteDB> db;
  std::shared_ptr<WebHandler> handlers;
  std::unique_ptr<Router> router;
  bool print = false;  // TREVOLO_FUZZ_PRINT set: each answer goes to stderr (for reproducers)
};

NullSink& Null() {
  static NullSink sink;
  return sink;
}

std::string& TempFolder() {
  static std::string dir;
  return dir;
}

void RemoveTempFolder() {
  std::error_code ignored;
  if (!TempFolder().empty()) std::filesystem::remove_all(TempFolder(), ignored);
}

Service& TheService() {
  static Service* service = [] {
    auto* s = new Service;
    char pattern[] = "/tmp/trevolo-fuzz-http-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    s->dir = pattern;
    s->print = std::getenv("TREVOLO_FUZZ_PRINT") != nullptr;
    TempFolder() = s->dir;
    std::atexit(RemoveTempFolder);
    auto db = initDatabase(StoreLocation{s->dir + "/garmin.db", ""});
    if (!db.ok()) {
      std::fprintf(stderr, "store: %s\n", db.error().message().c_str());
      std::abort();
    }
    s->db = *db;
    Fill(*s->db);
    auto syncer = NewSyncService(std::make_shared<InstantSource>(), s->db, s->dir, Null());
    s->handlers = NewWebHandler(s->db, syncer);
    RouterOptions options;
    options.out = &Null();
    options.err = &Null();
    options.debug = false;
    s->router = std::make_unique<Router>(options);
    s->router->GET("/health", Health);
    s->handlers->RegisterRoutes(*s->router);
    return s;
  }();
  return *service;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void Check(const Response& res) {
  if (res.status < 100 || res.status > 599) std::abort();
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) std::abort();
    if (name == "Location" && (value.rfind("//", 0) == 0 || value.rfind("/\\", 0) == 0)) {
      std::abort();
    }
    if (name == "Content-Type" && value.rfind("application/json", 0) == 0 &&
        !nlohmann::json::accept(res.BodyText())) {
      std::abort();
    }
  }
}

}  // namespace
}  // namespace trevolo

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)trevolo::TheService();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trevolo::RequestReading;
  trevolo::Service& service = trevolo::TheService();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // A connection serves request after request while the client keeps it open.
  for (int served = 0; served < 8; ++served) {
    RequestReading reading = trevolo::ReadRequest(rest);
    if (reading.outcome == RequestReading::kRefused) {
      const int s = reading.refusal_status;
      if (s != 400 && s != 413 && s != 431) std::abort();
      break;
    }
    if (reading.outcome != RequestReading::kRequest) break;
    if (reading.consumed == 0 || reading.consumed > rest.size()) std::abort();
    reading.request.remote_addr = "127.0.0.1";
    trevolo::Response res = service.router->Serve(reading.request);
    if (service.print) {
      std::fprintf(stderr, "%s %s -> %d %s\n", reading.request.method.c_str(),
                   reading.request.target.c_str(), res.status,
                   res.BodyText().substr(0, 600).c_str());
    }
    trevolo::Check(res);
    if (!reading.keep_alive || res.close_without_answer) break;
    rest.remove_prefix(reading.consumed);
  }
  return 0;
}
