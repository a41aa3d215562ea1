#include "app/settings.h"

#include <cstdlib>

namespace trevolo {
namespace {

// The variable's value; unset and empty are the same.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  settings.garmin_email = Getenv("GARMIN_EMAIL");
  settings.garmin_password = Getenv("GARMIN_PASSWORD");
  settings.data_dir = Getenv("DATA_DIR");
  settings.db_path = Getenv("DB_PATH");
  if (std::string url = Getenv("GARMIN_BASE_URL"); !url.empty()) settings.garmin_base_url = url;
  settings.router_debug = Getenv("ROUTER_MODE") != "release";
  settings.sync_history = Getenv("SYNC_HISTORY");
  settings.garmin_session_file = Getenv("GARMIN_SESSION_FILE");
  settings.sync_backoff = Getenv("SYNC_BACKOFF");
  settings.listen_address = Getenv("LISTEN_ADDRESS");
  return settings;
}

Result<ListenAddress> Settings::Listen() const {
  if (listen_address.empty()) return ListenAddress{"", 8888};
  return ParseListenAddress(listen_address);
}

Status Settings::CheckSyncOptions() const {
  if (!sync_history.empty() && !HistoryEnabled()) {
    return Error("invalid SYNC_HISTORY value \"" + sync_history + "\" (want: all)",
                 ErrorKind::kInvalidArgument);
  }
  if (!sync_backoff.empty() && !BackoffEnabled()) {
    return Error("invalid SYNC_BACKOFF value \"" + sync_backoff + "\" (want: on)",
                 ErrorKind::kInvalidArgument);
  }
  return OkStatus();
}

}  // namespace trevolo
