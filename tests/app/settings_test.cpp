/*
 * Checks how ReadSettings turns environment variables into a Settings value, and what is then
 * derived from it: the listen address, the proxies and a Garmin client. A bad LISTEN_ADDRESS does
 * not stop the reading; it comes out as an error when Listen is called. A Settings value is a
 * snapshot, so a test that changes a variable has to read again to see the change. The proxy test
 * passes its own lookup function instead of changing the process environment.
 */
#include "app/settings.h"

#include <map>
#include <vector>

#include "testing/fake_garmin.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::EnvGuard;

// Cleared by the tests that need a known start. IMPORT_DIR and the proxy variables are not in the
// list, so a test that depends on them has to set them up itself.
const char* const kVariables[] = {"GARMIN_EMAIL",   "GARMIN_PASSWORD", "DATA_DIR",
                                  "DB_PATH",        "GARMIN_BASE_URL", "ROUTER_MODE",
                                  "LISTEN_ADDRESS", "SSL_CERT_FILE",   "SSL_CERT_DIR"};

TEST(SettingsTest, DefaultsWhenUnsetOrEmpty) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    EnvGuard env;
    for (const char* name : kVariables) empty ? env.Set(name, "") : env.Unset(name);
    Settings s = ReadSettings();
    EXPECT_EQ(s.garmin_email, "");
    EXPECT_EQ(s.garmin_password, "");
    EXPECT_EQ(s.data_dir, "");
    EXPECT_EQ(s.db_path, "");
    // The field stays empty and SyncDataDir fills in the fallback, so a caller can still tell an
    // unset DATA_DIR from one set to "./data".
    EXPECT_EQ(s.SyncDataDir(), "./data");
    EXPECT_EQ(s.garmin_base_url, "https://connect.garmin.com");
    EXPECT_TRUE(s.router_debug);
    EXPECT_EQ(s.ssl_cert_file, "");
    EXPECT_EQ(s.ssl_cert_dir, "");
    Result<ListenAddress> listen = s.Listen();
    ASSERT_OK(listen);
    // The default address names no host. Url puts "localhost" in its place, since a URL needs one.
    EXPECT_EQ(listen->ServerAddress(), ":8888");
    EXPECT_EQ(listen->Url(), "http://localhost:8888");
  }
}

TEST(SettingsTest, ImportFolderIsTakenAsGivenAndEmptyIsUnset) {
  EnvGuard env;
  env.Unset("IMPORT_DIR");
  EXPECT_EQ(ReadSettings().import_dir, "");
  env.Set("IMPORT_DIR", "");
  EXPECT_EQ(ReadSettings().import_dir, "");
  env.Set("IMPORT_DIR", "/media/watch/GARMIN/Activity");
  EXPECT_EQ(ReadSettings().import_dir, "/media/watch/GARMIN/Activity");
}

TEST(SettingsTest, ListenAddressIsCheckedWhenSet) {
  EnvGuard env;
  env.Set("LISTEN_ADDRESS", "127.0.0.1:8080");
  Result<ListenAddress> listen = ReadSettings().Listen();
  ASSERT_OK(listen);
  EXPECT_EQ(listen->ServerAddress(), "127.0.0.1:8080");

  env.Set("LISTEN_ADDRESS", "8080");
  listen = ReadSettings().Listen();
  ASSERT_FALSE(listen.ok());
  // A bare number is refused because the colon is missing; an empty host before the colon, as in
  // the default ":8888", is accepted.
  EXPECT_EQ(listen.error().message(), "invalid LISTEN_ADDRESS value \"8080\"");
}

TEST(SettingsTest, ReadsEveryVariable) {
  EnvGuard env;
  env.Set("GARMIN_EMAIL", "me@example.com");
  env.Set("GARMIN_PASSWORD", "p w");
  env.Set("DATA_DIR", "/srv/trevolo");
  env.Set("DB_PATH", "file:x.db?mode=rwc");
  env.Set("GARMIN_BASE_URL", "https://127.0.0.1:8443");
  env.Set("ROUTER_MODE", "release");
  Settings s = ReadSettings();
  EXPECT_EQ(s.garmin_email, "me@example.com");
  EXPECT_EQ(s.garmin_password, "p w");
  EXPECT_EQ(s.SyncDataDir(), "/srv/trevolo");
  // The value passes through unchanged, query part included.
  EXPECT_EQ(s.db_path, "file:x.db?mode=rwc");
  EXPECT_EQ(s.garmin_base_url, "https://127.0.0.1:8443");
  EXPECT_FALSE(s.router_debug);
}

TEST(SettingsTest, RouterModeOtherThanReleaseIsDebug) {
  // The comparison is exact, so "Release" with a capital still means debug, and an unknown mode is
  // not an error.
  for (const char* mode : {"debug", "Release", "test"}) {
    EnvGuard env;
    env.Set("ROUTER_MODE", mode);
    EXPECT_TRUE(ReadSettings().router_debug) << mode;
  }
}

TEST(SettingsTest, ProxiesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxySettings want;
  };
  const std::vector<Case> cases = {
      {{}, {"", "", ""}},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       {"", "http://upper:1", ""}},
      {{{"https_proxy", "http://lower:2"}}, {"", "http://lower:2", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, {"", "http://lower:2", ""}},
      {{{"HTTP_PROXY", "http://upper:3"}, {"http_proxy", "http://lower:4"}},
       {"http://upper:3", "", ""}},
      {{{"http_proxy", "http://lower:4"}}, {"http://lower:4", "", ""}},
      // In a CGI environment HTTP_PROXY may come from a request header: not taken.
      {{{"HTTP_PROXY", "http://planted:5"}, {"REQUEST_METHOD", "GET"}}, {"", "", ""}},
      {{{"HTTP_PROXY", "http://planted:5"},
        {"http_proxy", "http://lower:4"},
        {"REQUEST_METHOD", "GET"}},
       {"http://lower:4", "", ""}},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, {"", "", "a.example"}},
      {{{"no_proxy", "b.example"}}, {"", "", "b.example"}},
  };
  for (const Case& c : cases) {
    // The lookup follows getenv: a null pointer for a missing name, otherwise a pointer to text
    // owned by the map, which outlives the call.
    const ProxySettings got = ReadSettings([&](const char* name) -> const char* {
                                auto it = c.env.find(name);
                                return it == c.env.end() ? nullptr : it->second.c_str();
                              }).proxy;
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

// SSL_CERT_FILE names the certificates that the remote client trusts.
TEST(SettingsTest, CertificateFileFromTheEnvironmentReachesTheClient) {
  auto fake = fakes::FakeGarmin::Start();
  ASSERT_OK(fake);
  fakes::StandardAccount account;
  (*fake)->InstallStandardAccount(account);
  EnvGuard env;
  for (const char* name : kVariables) env.Unset(name);
  env.Set("GARMIN_BASE_URL", (*fake)->BaseUrl());
  env.Set("GARMIN_EMAIL", account.email);
  env.Set("GARMIN_PASSWORD", account.password);
  auto client_for = [](const Settings& settings) {
    ClientConfig config = GarminClientConfig(settings);
    config.pause = std::chrono::nanoseconds{0};
    return NewClient(config);
  };
  env.Set("SSL_CERT_FILE", (*fake)->CaFile());
  // Both snapshots are taken before either client is made. By then the environment names the
  // nonexistent file, so the first client can succeed only if it goes by its Settings and not by
  // the current environment.
  const Settings trusting = ReadSettings();
  EXPECT_EQ(trusting.ssl_cert_file, (*fake)->CaFile());
  env.Set("SSL_CERT_FILE", "/nonexistent/ca.pem");
  const Settings not_trusting = ReadSettings();
  EXPECT_OK(client_for(trusting)->GetActivities(0, 100));
  // Without the CA file the server's certificate cannot be verified, so the call fails as a
  // transport error and not as a refused login.
  EXPECT_THAT(client_for(not_trusting)->GetActivities(0, 100),
              testing::HasErrorKind(ErrorKind::kTransport));
}

}  // namespace
}  // namespace trevolo
