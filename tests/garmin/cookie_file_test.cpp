// Netscape cookie files and which of their cookies go to the service's host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "garmin/cookie_file.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::Not;
using trevolo::testing::IsError;

// A line starting with "#" is a comment unless it starts with "#HttpOnly_", which marks a cookie
// and is cut from the domain. Blank lines are skipped, a carriage return does not end up in the
// value, and the last line counts without a newline.
TEST(CookieFileTest, ReadsCookiesSkipsCommentsAndKeepsHttpOnly) {
  Result<std::vector<CookieFileEntry>> cookies = ParseCookieFile(
      "# Netscape HTTP Cookie File\n"
      "# https://curl.se/docs/http-cookies.html\n"
      "\n"
      "   \n"
      "#HttpOnly_.garmin.com\tTRUE\t/\tTRUE\t1893456000\tSESSIONID\tabc\r\n"
      "connect.garmin.com\tFALSE\t/modern\tFALSE\t0\tGARMIN-SSO\t\"q v\"");
  ASSERT_OK(cookies);
  ASSERT_EQ(cookies->size(), 2u);
  const CookieFileEntry& a = (*cookies)[0];
  EXPECT_EQ(a.domain, ".garmin.com");
  EXPECT_TRUE(a.include_subdomains);
  EXPECT_TRUE(a.http_only);
  EXPECT_TRUE(a.secure);
  EXPECT_EQ(a.expiry, 1893456000);
  EXPECT_EQ(a.name, "SESSIONID");
  EXPECT_EQ(a.value, "abc");
  const CookieFileEntry& b = (*cookies)[1];
  EXPECT_FALSE(b.http_only);
  EXPECT_EQ(b.path, "/modern");
  EXPECT_EQ(b.expiry, 0);

  // The expiry in seconds becomes an HTTP date: 1893456000 is 21915 days after 1970, the first day
  // of 2030. Zero stands for a session cookie and gives an empty string, not a date in 1970.
  const Cookie kept = SessionCookieOf(a);
  EXPECT_EQ(kept.expires, "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_TRUE(kept.http_only);
  const Cookie quoted = SessionCookieOf(b);
  EXPECT_EQ(quoted.value, "q v");
  EXPECT_TRUE(quoted.quoted);
  EXPECT_EQ(quoted.expires, "");
}

TEST(CookieFileTest, ALineThatIsNotACookieIsRefusedWithoutItsValue) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a\tTRUE\t/\tTRUE\t0\tname\n", "line 1: 6 fields, want 7 separated by tabs"},
      {"# c\nSESSIONID=topsecret\n", "line 2: 1 fields, want 7 separated by tabs"},
      {"a\tyes\t/\tTRUE\t0\tn\ttopsecret\n", "line 1: a flag that is neither TRUE nor FALSE"},
      {"a\tTRUE\t/\tTRUE\tsoon\tn\ttopsecret\n", "line 1: an expiry that is not a whole number"},
      {"a\tTRUE\t/\tTRUE\t-1\tn\ttopsecret\n", "line 1: an expiry that is not a whole number"},
      {"\tTRUE\t/\tTRUE\t0\tn\ttopsecret\n", "line 1: no domain or no name"},
  };
  for (const Case& c : cases) {
    Result<std::vector<CookieFileEntry>> parsed = ParseCookieFile(c.text);
    EXPECT_THAT(parsed, IsError(c.error)) << c.text;
    EXPECT_THAT(parsed, IsError(Not(::testing::HasSubstr("topsecret"))));
  }
}

TEST(CookieFileTest, OnlyCookiesThatABrowserWouldSendToTheHostAreChosen) {
  struct Case {
    const char* domain;
    bool subdomains;
    const char* host;
    bool goes;
  };
  const Case cases[] = {
      {"connect.garmin.com", false, "connect.garmin.com", true},
      {"Connect.Garmin.com", false, "connect.garmin.com", true},
      {".garmin.com", true, "connect.garmin.com", true},
      {"garmin.com", true, "connect.garmin.com", true},
      {"garmin.com", false, "connect.garmin.com", false},
      {"sso.garmin.com", true, "connect.garmin.com", false},
      {".notgarmin.com", true, "connect.garmin.com", false},
      {"evilgarmin.com", true, "garmin.com", false},
      {".example.com", true, "connect.garmin.com", false},
      {"127.0.0.1", false, "127.0.0.1", true},
      {"0.0.1", true, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    CookieFileEntry cookie;
    cookie.domain = c.domain;
    cookie.include_subdomains = c.subdomains;
    cookie.name = "n";
    EXPECT_EQ(CookieGoesToHost(cookie, c.host), c.goes) << c.domain << " for " << c.host;
  }
}

// The host comes back in lower case without port or IPv6 brackets, ready to compare with cookie
// domains. Without a scheme or a host there is no result.
TEST(CookieFileTest, TheHostOfABaseUrl) {
  EXPECT_EQ(HostOfBaseUrl("https://connect.garmin.com"), "connect.garmin.com");
  EXPECT_EQ(HostOfBaseUrl("https://Connect.Garmin.COM/"), "connect.garmin.com");
  EXPECT_EQ(HostOfBaseUrl("https://127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(HostOfBaseUrl("https://[::1]:8443"), "::1");
  EXPECT_EQ(HostOfBaseUrl("connect.garmin.com"), std::nullopt);
  EXPECT_EQ(HostOfBaseUrl("https://"), std::nullopt);
}

}  // namespace
}  // namespace trevolo
