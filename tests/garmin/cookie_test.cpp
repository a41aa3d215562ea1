/*
 * Checks the text formats on both sides of a sign-in: Set-Cookie lines parsed into cookies,
 * cookies joined into a Cookie header, and form fields encoded for the post. Parsing and joining
 * belong together, since the parser removes quotes and the header writer has to put them back. The
 * cases are plain string comparisons without a server.
 */
#include "garmin/cookie.h"

#include <gtest/gtest.h>

#include "garmin/form_encoding.h"

namespace trevolo {
namespace {

TEST(ParseSetCookie, NameValueAndAttributes) {
  auto c = ParseSetCookie(
      " SESSIONID = abc123 ; Domain=.garmin.com; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT;"
      " Max-Age=3600; Secure; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "SESSIONID");
  EXPECT_EQ(c->value, "abc123");
  EXPECT_FALSE(c->quoted);
  EXPECT_EQ(c->domain, ".garmin.com");
  EXPECT_EQ(c->path, "/");
  EXPECT_EQ(c->expires, "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(c->max_age, "3600");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, "Lax");
}

TEST(ParseSetCookie, QuotedValueIsUnquotedAndRemembered) {
  auto c = ParseSetCookie("a=\"x y\"; Path=/");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->value, "x y");
  EXPECT_TRUE(c->quoted);
}

// The first "=" ends the name and later ones belong to the value. Max-Age=0 does not make the
// parser drop the cookie.
TEST(ParseSetCookie, EmptyValueAndValueWithEquals) {
  auto empty = ParseSetCookie("gone=; Max-Age=0");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value, "");
  auto eq = ParseSetCookie("tok=a=b==");
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->name, "tok");
  EXPECT_EQ(eq->value, "a=b==");
}

// A cookie needs an "=" in its first part and a name that is not blank; a pair after the first
// semicolon cannot stand in for it.
TEST(ParseSetCookie, LinesThatAreNoCookie) {
  for (const char* line : {"", "   ", "novalue", "=value", " =value; Path=/", "; a=b"}) {
    EXPECT_FALSE(ParseSetCookie(line).has_value()) << "line: \"" << line << "\"";
  }
}

// Path and Domain do not filter here. Quotes are added when the cookie came with them or when the
// value holds a space or a comma.
TEST(CookieHeader, JoinsInOrderAndQuotesWhereNeeded) {
  std::vector<Cookie> list;
  list.push_back(*ParseSetCookie("a=1; Path=/x; Domain=other.example"));
  list.push_back(*ParseSetCookie("b=\"q\""));
  list.push_back(*ParseSetCookie("c=has space"));
  list.push_back(*ParseSetCookie("d=x,y"));
  list.push_back(*ParseSetCookie("a=2"));  // a name twice is sent twice
  EXPECT_EQ(CookieHeader(list), "a=1; b=\"q\"; c=\"has space\"; d=\"x,y\"; a=2");
  EXPECT_EQ(CookieHeader({}), "");
}

TEST(FormEncoding, NamesInByteOrderAndEscaping) {
  EXPECT_EQ(
      EncodeForm({{"username", "me@example.com"}, {"password", "a b&c+d=e"}, {"embed", "true"}}),
      "embed=true&password=a+b%26c%2Bd%3De&username=me%40example.com");
  EXPECT_EQ(FormEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEscape("\xC3\xA9\xE2\x82\xAC/%?#"), "%C3%A9%E2%82%AC%2F%25%3F%23");
  EXPECT_EQ(FormEscape(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
  // Byte order, not letter order: upper case before lower case, high bytes last.
  EXPECT_EQ(EncodeForm({{"b", "1"}, {"B", "2"}, {"\xC3\xA9", "3"}, {"a", "4"}}),
            "B=2&a=4&b=1&%C3%A9=3");
}

}  // namespace
}  // namespace trevolo
