// Settings: the service's configuration as the environment gives it, read once at start-up
// (after the .env file has been applied). A variable set to the empty text counts as unset.
//
// ReadSettings reads the process environment; call it before other threads exist.
#pragma once

#include <string>

#include "app/listen_address.h"
#include "util/result.h"

namespace trevolo {

inline constexpr char kDefaultDataDir[] = "./data";
inline constexpr char kDefaultGarminBaseUrl[] = "https://connect.garmin.com";

struct Settings {
  std::string garmin_email;     // GARMIN_EMAIL; empty when unset
  std::string garmin_password;  // GARMIN_PASSWORD; empty when unset; never logged
  std::string data_dir;         // DATA_DIR as given; empty when unset
  std::string db_path;          // DB_PATH as given; empty when unset
  std::string garmin_base_url = kDefaultGarminBaseUrl;  // GARMIN_BASE_URL
  bool router_debug = true;         // ROUTER_MODE: "release" turns the router's own lines off
  std::string sync_history;         // SYNC_HISTORY as given: "all" or empty
  std::string garmin_session_file;  // GARMIN_SESSION_FILE as given; empty when unset
  std::string sync_backoff;         // SYNC_BACKOFF as given: "on" or empty
  std::string listen_address;       // LISTEN_ADDRESS as given; empty when unset

  // Fails with `invalid SYNC_HISTORY value "X" (want: all)` or
  // `invalid SYNC_BACKOFF value "X" (want: on)` for any other non-empty value.
  Status CheckSyncOptions() const;
  bool HistoryEnabled() const { return sync_history == "all"; }
  bool BackoffEnabled() const { return sync_backoff == "on"; }

  // The directory of the downloaded activity files: DATA_DIR, or "./data" when unset.
  std::string SyncDataDir() const { return data_dir.empty() ? kDefaultDataDir : data_dir; }

  // Where the HTTP server listens: LISTEN_ADDRESS, or every local address on port 8888 when it
  // is unset. Fails with "invalid LISTEN_ADDRESS value \"X\"" when it is malformed.
  Result<ListenAddress> Listen() const;
};

// The settings from the process environment.
Settings ReadSettings();

}  // namespace trevolo
