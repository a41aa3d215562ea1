#include "app/settings.h"

#include "environment.h"
#include "test_support.h"

namespace trevolo {
namespace {

using testing::EnvGuard;

const char* const kVariables[] = {"GARMIN_EMAIL",    "GARMIN_PASSWORD", "DATA_DIR",      "DB_PATH",
                                  "GARMIN_BASE_URL", "ROUTER_MODE",     "LISTEN_ADDRESS"};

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
    EXPECT_EQ(s.SyncDataDir(), "./data");
    EXPECT_EQ(s.garmin_base_url, "https://connect.garmin.com");
    EXPECT_TRUE(s.router_debug);
    Result<ListenAddress> listen = s.Listen();
    ASSERT_OK(listen);
    EXPECT_EQ(listen->ServerAddress(), ":8888");
    EXPECT_EQ(listen->Url(), "http://localhost:8888");
  }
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
  EXPECT_EQ(s.db_path, "file:x.db?mode=rwc");
  EXPECT_EQ(s.garmin_base_url, "https://127.0.0.1:8443");
  EXPECT_FALSE(s.router_debug);
}

TEST(SettingsTest, RouterModeOtherThanReleaseIsDebug) {
  for (const char* mode : {"debug", "Release", "test"}) {
    EnvGuard env;
    env.Set("ROUTER_MODE", mode);
    EXPECT_TRUE(ReadSettings().router_debug) << mode;
  }
}

}  // namespace
}  // namespace trevolo
