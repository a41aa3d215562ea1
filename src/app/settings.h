// Settings: the service's configuration as the environment gives it, read once at start-up
// (after the .env file has been applied). A variable set to the empty text counts as unset.
// This is the only place that reads the environment for the service's own settings; the
// components get the values passed in. Each default has one home, with the component that uses
// it (kDefaultDataDir in the store, kDefaultGarminBaseUrl in the remote client, kDefaultPort
// here); the help text is written from them.
//
// ReadSettings reads the process environment: call it while no thread changes the environment
// (at start-up the only other thread is the stop-signal watcher, which never touches it).
#pragma once

#include <functional>
#include <string>

#include "app/listen_address.h"
#include "garmin/client.h"
#include "store/sqlite_db.h"
#include "util/result.h"

namespace trevolo {

// The port of every local address, where the service listens when LISTEN_ADDRESS is unset.
inline constexpr uint16_t kDefaultPort = 8888;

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
  std::string import_dir;           // IMPORT_DIR as given; empty when unset
  std::string listen_address;       // LISTEN_ADDRESS as given; empty when unset
  std::string access_log;           // ACCESS_LOG as given: "off" or empty
  // Trusted certificates for the remote service: SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (a
  // folder); the system's store when both are unset.
  std::string ssl_cert_file;
  std::string ssl_cert_dir;
  // HTTPS_PROXY or https_proxy; HTTP_PROXY or http_proxy; NO_PROXY or no_proxy (upper case
  // first). HTTP_PROXY in upper case is not taken when REQUEST_METHOD is set (a CGI
  // environment, where a request can plant it); http_proxy still is.
  ProxySettings proxy;

  // Fails with `invalid SYNC_HISTORY value "X" (want: all)`,
  // `invalid SYNC_BACKOFF value "X" (want: on)` or `invalid ACCESS_LOG value "X" (want: off)`
  // for any other non-empty value.
  Status CheckSyncOptions() const;
  bool AccessLogEnabled() const { return access_log != "off"; }
  bool HistoryEnabled() const { return sync_history == "all"; }
  bool BackoffEnabled() const { return sync_backoff == "on"; }

  // The directory of the downloaded activity files: DATA_DIR, or "./data" when unset.
  std::string SyncDataDir() const { return DataDirOrDefault(data_dir); }

  // Where the HTTP server listens: LISTEN_ADDRESS, or every local address on port 8888 when it
  // is unset. Fails with "invalid LISTEN_ADDRESS value \"X\"" when it is malformed.
  Result<ListenAddress> Listen() const;
};

// The settings from the process environment.
Settings ReadSettings();
// The same from another source of variables: lookup gives a variable's value, or null when it
// is unset.
Settings ReadSettings(const std::function<const char*(const char*)>& lookup);

// The remote client's configuration from the settings: base URL, account, trusted
// certificates and proxies (timeouts, pause and clock at their defaults).
ClientConfig GarminClientConfig(const Settings& settings);

}  // namespace trevolo
