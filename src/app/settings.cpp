#include "app/settings.h"

#include <cstdlib>

namespace trevolo {

Settings ReadSettings() {
  return ReadSettings([](const char* name) { return std::getenv(name); });
}

Settings ReadSettings(const std::function<const char*(const char*)>& lookup) {
  // The variable's value; unset and empty are the same.
  auto env = [&](const char* name) {
    const char* value = lookup(name);
    // Copied at once, because a pointer from getenv may stop being valid after a later change to
    // the environment; null must not reach the std::string constructor.
    return value == nullptr ? std::string() : std::string(value);
  };
  auto first = [](const std::string& a, const std::string& b) { return !a.empty() ? a : b; };
  Settings settings;
  settings.garmin_email = env("GARMIN_EMAIL");
  settings.garmin_password = env("GARMIN_PASSWORD");
  settings.data_dir = env("DATA_DIR");
  settings.db_path = env("DB_PATH");
  // Assigned only when non-empty, so the default set in the struct survives an unset variable.
  if (std::string url = env("GARMIN_BASE_URL"); !url.empty()) settings.garmin_base_url = url;
  settings.router_debug = env("ROUTER_MODE") != "release";
  settings.sync_history = env("SYNC_HISTORY");
  settings.garmin_session_file = env("GARMIN_SESSION_FILE");
  settings.sync_backoff = env("SYNC_BACKOFF");
  settings.import_dir = env("IMPORT_DIR");
  settings.listen_address = env("LISTEN_ADDRESS");
  settings.access_log = env("ACCESS_LOG");
  settings.ssl_cert_file = env("SSL_CERT_FILE");
  settings.ssl_cert_dir = env("SSL_CERT_DIR");
  settings.proxy.https_proxy = first(env("HTTPS_PROXY"), env("https_proxy"));
  const bool cgi = !env("REQUEST_METHOD").empty();
  // With HTTP_PROXY=a and http_proxy=b this gives a, but b once REQUEST_METHOD is non-empty.
  settings.proxy.http_proxy = first(cgi ? std::string() : env("HTTP_PROXY"), env("http_proxy"));
  settings.proxy.no_proxy = first(env("NO_PROXY"), env("no_proxy"));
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
  if (listen_address.empty()) return ListenAddress{"", kDefaultPort};
  return ParseListenAddress(listen_address);
}

Status Settings::CheckSyncOptions() const {
  // The match is exact, so "ALL" is refused as well. Checking stops at the first bad option, and
  // later ones go unreported.
  if (!sync_history.empty() && !HistoryEnabled()) {
    return Error("invalid SYNC_HISTORY value \"" + sync_history + "\" (want: all)",
                 ErrorKind::kInvalidArgument);
  }
  if (!sync_backoff.empty() && !BackoffEnabled()) {
    return Error("invalid SYNC_BACKOFF value \"" + sync_backoff + "\" (want: on)",
                 ErrorKind::kInvalidArgument);
  }
  // The test is not negated here because logging is on unless the value is "off"; any other text,
  // even "on", is refused.
  if (!access_log.empty() && AccessLogEnabled()) {
    return Error("invalid ACCESS_LOG value \"" + access_log + "\" (want: off)",
                 ErrorKind::kInvalidArgument);
  }
  return OkStatus();
}

}  // namespace trevolo
