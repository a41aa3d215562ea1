#include "app/settings.h"

#include <cstdlib>

namespace trevolo {

Settings ReadSettings() {
  return ReadSettings([](const char* name) { return std::getenv(name); });
}

Settings ReadSettings(const std::function<const char*(const char*)>& lookup) {
  // The variable's value; unset and empty are the same.
  auto Getenv = [&](const char* name) {
    const char* value = lookup(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  auto first = [](const std::string& a, const std::string& b) { return !a.empty() ? a : b; };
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
  settings.access_log = Getenv("ACCESS_LOG");
  settings.ssl_cert_file = Getenv("SSL_CERT_FILE");
  settings.ssl_cert_dir = Getenv("SSL_CERT_DIR");
  settings.proxy.https_proxy = first(Getenv("HTTPS_PROXY"), Getenv("https_proxy"));
  const bool cgi = !Getenv("REQUEST_METHOD").empty();
  settings.proxy.http_proxy =
      first(cgi ? std::string() : Getenv("HTTP_PROXY"), Getenv("http_proxy"));
  settings.proxy.no_proxy = first(Getenv("NO_PROXY"), Getenv("no_proxy"));
  return settings;
}

ClientConfig GarminClientConfig(const Settings& settings) {
  ClientConfig config;
  config.base_url = settings.garmin_base_url;
  config.email = settings.garmin_email;
  config.password = settings.garmin_password;
  config.ca_file = settings.ssl_cert_file;
  config.ca_dir = settings.ssl_cert_dir;
  config.proxy = settings.proxy;
  return config;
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
  if (!access_log.empty() && AccessLogEnabled()) {
    return Error("invalid ACCESS_LOG value \"" + access_log + "\" (want: off)",
                 ErrorKind::kInvalidArgument);
  }
  return OkStatus();
}

}  // namespace trevolo
