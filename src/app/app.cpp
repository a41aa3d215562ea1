#include "app/app.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "app/connection_cap.h"
#include "app/listen_address.h"
#include "app/session_file.h"
#include "importer/sync_link.h"
#include "sync/history_progress.h"
#include "sync/last_run_file.h"
#include "util/file_writer.h"
#include "util/path.h"
#include "web/request_metrics.h"
#include "web/view_routes.h"

namespace trevolo {

namespace {

constexpr std::chrono::seconds kShutdownGrace{5};

// One event loop per usable CPU, the default workers, and as many connections as the limit on
// open files leaves after the store's and the sync's share.
HttpServerOptions ServerOptionsForThisProcess() {
  HttpServerOptions options;
  options.threads = DefaultServerThreads();
  options.max_connections = ConnectionCapForThisProcess(options.threads, options.blocking_threads);
  return options;
}

// The router together with the handler set its routes call, so that the one keeps the other.
struct RoutedHandlers {
  RoutedHandlers(RouterOptions options, std::shared_ptr<WebHandler> handlers)
      : handlers(std::move(handlers)), router(std::move(options)) {}
  const std::shared_ptr<WebHandler> handlers;
  Router router;
};

// What a crash or a kill -9 in the middle of a write left behind, wherever the service writes
// whole files: the exports, the history progress file and the session file.
void RemoveTempFilesOfEarlierRuns(const Settings& settings) {
  RemoveTempFilesAtStart(JoinPath(settings.SyncDataDir(), "activities"));
  RemoveTempFilesAtStart(settings.SyncDataDir(), kHistoryProgressFileName);
  const std::string& session = settings.garmin_session_file;
  if (!session.empty()) {
    const size_t slash = session.find_last_of('/');
    if (slash == std::string::npos) {
      RemoveTempFilesAtStart(".", session);
    } else if (slash + 1 < session.size()) {
      RemoveTempFilesAtStart(slash == 0 ? "/" : session.substr(0, slash),
                             session.substr(slash + 1));
    }
  }
}

// Whether nothing at all is at path (not even a dangling link).
bool NameIsFree(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

App::App(std::shared_ptr<SignalQueue> shutdown, AppOptions options)
    : shutdown(std::move(shutdown)), options_(std::move(options)) {}

App::~App() {
  if (serving_.joinable()) {
    (void)server->Shutdown(std::chrono::steady_clock::now());
    serving_.join();
  }
}

Status App::init() {
  settings_ = ReadSettings();
  if (Status checked = settings_.CheckSyncOptions(); !checked.ok()) return checked;
  // The setting is checked even where the caller's address wins over it.
  Result<ListenAddress> listen = settings_.Listen();
  if (listen.ok() && !options_.address.empty()) listen = ParseListenAddress(options_.address);
  if (!listen.ok()) return listen.error();
  listen_ = *listen;
  // A port the system picks is named once known; the test seam keeps the usual line.
  server_url_ = options_.address.empty() ? listen->Url() : ListenAddress{"", kDefaultPort}.Url();
  announce_when_listening_ = options_.address.empty() && listen->port == 0;

  const StoreLocation location{settings_.db_path, settings_.data_dir};
  Result<std::shared_ptr<SQLiteDB>> store = initDatabase(location);
  if (!store.ok()) {
    // SQLite's texts ("unable to open database file", "file is not a database") name no file;
    // the data directory's own failure names its folder ("mkdir PATH: ...").
    const std::string path = DatabasePath(location);
    const std::string& message = store.error().message();
    if (!message.starts_with("failed to create data directory") &&
        message.find(path) == std::string::npos) {
      init_failure_note_ =
          "database file: " + path + (settings_.db_path.empty() ? "" : " (DB_PATH)");
    }
    return store.error();
  }
  db = *store;
  RemoveTempFilesOfEarlierRuns(settings_);

  ClientConfig client_config = GarminClientConfig(settings_);
  client_config.clock = options_.clock;
  if (settings_.BackoffEnabled()) {
    backoff_ = std::make_shared<Backoff>(options_.clock);
    client_config.backoff = backoff_;
  }
  if (!settings_.garmin_session_file.empty()) KeepSessionInFile(client_config);
  garmin = NewClient(std::move(client_config));

  syncService = NewSyncService(garmin, db, settings_.SyncDataDir(), *options_.out, options_.clock);
  if (settings_.HistoryEnabled()) EnableHistoryBackfill(*syncService);
  // Imported activities meet the sync whenever the store has them; IMPORT_DIR adds a folder.
  syncService->EnableImports(
      std::make_shared<SyncLink>(db, settings_.SyncDataDir(), settings_.import_dir));
  if (backoff_) syncService->EnableBackoff(backoff_);
  KeepLastRunInFile(*syncService);
  records_ = std::make_shared<RecordsKeeper>(db, RecordsKeeperOptions{.logger = options_.logger});
  syncService->SetActivityStoredHook([records = records_](const StoredActivity& a) {
    // A failure leaves the activity to the next pass over those without efforts.
    (void)records->ActivityStored(a);
  });
  cron = std::make_shared<Scheduler>(options_.clock);
  std::shared_ptr<WebHandler> webHandler = NewWebHandler(db, syncService);
  server = std::make_shared<HttpServer>(listen_, setupRoutes(webHandler), *options_.err,
                                        ServerOptionsForThisProcess());
  server->SetQuietHook([webHandler] { webHandler->ReleaseMemory(); });
  return OkStatus();
}

std::shared_ptr<Router> App::setupRoutes(const std::shared_ptr<WebHandler>& webHandler) {
  RouterOptions router_options;
  router_options.out = options_.out;
  router_options.err = options_.err;
  router_options.debug = settings_.router_debug;
  router_options.access_log = settings_.AccessLogEnabled();
  router_options.clock = options_.clock;
  auto requests = std::make_shared<RequestMetrics>();
  router_options.observer = requests;
  auto routed = std::make_shared<RoutedHandlers>(std::move(router_options), webHandler);
  Router& router = routed->router;
  router.GET("/health", Health);
  webHandler->RegisterRoutes(router);
  RegisterViewRoutes(router, ViewRouteDeps{webHandler->db, webHandler->syncer, requests,
                                           options_.clock, records_});
  if (syncService) RegisterSyncStatusRoute(router, StatusSources());
  return std::shared_ptr<Router>(routed, &routed->router);
}

void App::KeepSessionInFile(ClientConfig& config) const {
  const std::string path = settings_.garmin_session_file;
  Logger* logger = options_.logger;
  std::string not_private;
  Result<std::optional<std::vector<Cookie>>> loaded = LoadSessionFile(path, &not_private);
  // A file that is not a session file of ours (the .env file, a device, a FIFO, a link) is
  // never replaced or removed: the session is kept in memory until the name is free.
  auto refused = std::make_shared<std::atomic<bool>>(false);
  if (!loaded.ok()) {
    refused->store(true);
    logger->Print("Ignoring session file " + path + ": " + loaded.error().message() +
                  " (left as it is; the session is kept in memory)");
  } else if (*loaded) {
    config.restored_cookies = std::move(**loaded);
  }
  if (!not_private.empty()) {
    logger->Print("Session file " + path +
                  " is open to others and could not be made private: " + not_private);
  }
  config.renew_refused_session = true;
  config.on_signed_in = [path, logger, refused](const std::vector<Cookie>& cookies) {
    if (refused->load() && !NameIsFree(path)) return;
    refused->store(false);
    if (Status saved = SaveSessionFile(path, cookies); !saved.ok()) {
      logger->Print("Failed to save session file " + path + ": " + saved.error().message());
    }
  };
  config.on_session_cleared = [path, logger, refused] {
    if (refused->load()) return;
    if (Status removed = RemoveSessionFile(path); !removed.ok()) {
      logger->Print("Failed to remove session file " + path + ": " + removed.error().message());
    }
  };
}

void App::KeepLastRunInFile(SyncService& service) const {
  const std::string path = JoinPath(settings_.SyncDataDir(), kLastRunFileName);
  Logger* logger = options_.logger;
  LastRunState state;
  Result<std::optional<LastRunState>> loaded = LoadLastRunState(path);
  if (!loaded.ok()) {
    // Starts with no last run; the file is replaced after the first one.
    logger->Print("Ignoring last sync file " + path + ": " + loaded.error().message());
  } else if (*loaded) {
    state = std::move(**loaded);
  }
  service.EnableLastRunFile(path, std::move(state), [path, logger](const Error& error) {
    logger->Print("Failed to save last sync file " + path + ": " + error.message());
  });
}

void App::EnableHistoryBackfill(SyncService& service) const {
  const std::string path = JoinPath(settings_.SyncDataDir(), kHistoryProgressFileName);
  HistoryState state;
  Result<std::optional<HistoryState>> loaded = LoadHistoryState(path);
  if (!loaded.ok()) {
    // Walked again from the start; the file is left as it is (the walk's progress is kept in
    // memory until the name is free).
    options_.logger->Print("Ignoring history progress file " + path + ": " +
                           loaded.error().message());
  } else if (*loaded) {
    state = std::move(**loaded);
  }
  service.EnableHistory(path, std::move(state), /*replace_file=*/loaded.ok());
}

SyncStatusSources App::StatusSources() const {
  SyncStatusSources sources;
  sources.status = syncService->status();
  sources.next_scheduled = [cron = cron] { return cron->NextDue(); };
  sources.session = [client = garmin] { return client->State(); };
  if (backoff_) sources.backoff_until = [backoff = backoff_] { return backoff->WaitingUntil(); };
  return sources;
}

void App::start() {
  if (options_.hourly_sync) {
    (void)cron->AddFunc("@hourly", [service = syncService, logger = options_.logger] {
      RunScheduledSync(*service, *logger);
    });
  }
  cron->Start();
  if (records_) records_->Start();
  serving_ = std::thread([server = server, logger = options_.logger, url = server_url_,
                          listen = listen_, late = announce_when_listening_] {
    // Before the socket is opened, so also when listening then fails; with port 0 once the
    // system has picked the port.
    bool announced = false;
    auto announce = [&](const std::string& origin) {
      logger->Print("Server starting on " + origin);
      announced = true;
    };
    if (!late) announce(url);
    Status served = server->ListenAndServe([&](uint16_t port) {
      if (announced) return;
      ListenAddress bound = listen;
      bound.port = port;
      announce(bound.Url());
    });
    if (!served.ok() && !served.error().Is(ErrorKind::kServerClosed)) {
      if (!announced) announce(url);
      logger->Print("Server error: " + served.error().message());
    }
  });
}

void App::stop() {
  Logger& logger = *options_.logger;
  logger.Print("Shutting down...");
  stop_deadline_ = std::chrono::steady_clock::now() + kShutdownGrace;
  if (cron) runs_ = cron->Stop();  // runs under way are not waited for here
  if (server) {
    Status shut = server->Shutdown(stop_deadline_);
    if (!shut.ok()) logger.Print("Server shutdown error: " + shut.error().message());
  }
  if (records_) records_->Stop();
  if (db) (void)db->Close();
  logger.Print("Shutdown complete");
}

bool App::AllStopped() {
  if (server && !server->Shutdown(stop_deadline_).ok()) return false;
  return !runs_ || runs_->WaitUntil(stop_deadline_);
}

void RunScheduledSync(SyncService& service, Logger& logger) {
  logger.Print("Starting scheduled sync...");
  try {
    Status synced = service.Sync(std::stop_token{});
    if (!synced.ok()) {
      // A run that the back-off held back sent nothing: it was skipped, not failed.
      const bool skipped = synced.error().Is(ErrorKind::kRateLimited);
      logger.Print((skipped ? "Sync skipped: " : "Sync failed: ") + synced.error().message());
    }
  } catch (const std::exception& e) {
    logger.Print(std::string("Sync failed: ") + e.what());
  } catch (...) {
    logger.Print("Sync failed: unknown failure");
  }
}

}  // namespace trevolo
