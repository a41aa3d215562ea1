/*
 * Checks ParseListenAddress with one table of accepted texts and one of refused texts. An accepted
 * text is followed through the parsed host and port to the two strings built from them,
 * ServerAddress and Url. A refused text is followed to its error kind and to the full message,
 * which quotes the input in escaped form.
 */
#include "app/listen_address.h"

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

TEST(ListenAddressTest, AcceptedForms) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    // Built from the parsed parts rather than copied from the text: ":08888" comes back as
    // ":8888", and "[::1]:00000" as "[::1]:0". IPv6 hosts lose their brackets in host and get them
    // back here.
    const char* server_address;
    const char* url;
  };
  const Case cases[] = {
      {":8888", "", 8888, ":8888", "http://localhost:8888"},
      {"127.0.0.1:8888", "127.0.0.1", 8888, "127.0.0.1:8888", "http://127.0.0.1:8888"},
      {"0.0.0.0:80", "0.0.0.0", 80, "0.0.0.0:80", "http://0.0.0.0:80"},
      {"[::1]:9000", "::1", 9000, "[::1]:9000", "http://[::1]:9000"},
      {"[::]:1", "::", 1, "[::]:1", "http://[::]:1"},
      {"[::ffff:10.0.0.1]:65535", "::ffff:10.0.0.1", 65535, "[::ffff:10.0.0.1]:65535",
       "http://[::ffff:10.0.0.1]:65535"},
      {"localhost:8080", "localhost", 8080, "localhost:8080", "http://localhost:8080"},
      {"nas-1.home.lan:8888", "nas-1.home.lan", 8888, "nas-1.home.lan:8888",
       "http://nas-1.home.lan:8888"},
      {":08888", "", 8888, ":8888", "http://localhost:8888"},
      // Port 0: the system picks one when the server listens.
      {":0", "", 0, ":0", "http://localhost:0"},
      {"127.0.0.1:0", "127.0.0.1", 0, "127.0.0.1:0", "http://127.0.0.1:0"},
      {"[::1]:00000", "::1", 0, "[::1]:0", "http://[::1]:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ListenAddress> got = ParseListenAddress(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->ServerAddress(), c.server_address);
    EXPECT_EQ(got->Url(), c.url);
  }
}

TEST(ListenAddressTest, MalformedValuesAreRefusedByName) {
  struct Case {
    const char* what;
    std::string text;
    // Differs from text only where characters need escaping. In the last row the line feed becomes
    // \x0a and the quote gets a backslash, so the message stays on one line and its closing quote
    // is unambiguous.
    std::string shown;  // as the error quotes it
  };
  // Some rows would pass a laxer parser: "::1:8888" is itself a valid IPv6 address, so its port
  // cannot be told apart without brackets, and "127.1" is a short form that inet_aton accepts.
  // 65536 is one more than a uint16_t holds.
  const Case cases[] = {
      {"no port", "127.0.0.1", "127.0.0.1"},
      {"empty port", "127.0.0.1:", "127.0.0.1:"},
      {"colon alone", ":", ":"},
      {"port above 65535", ":65536", ":65536"},
      {"port far above", ":888888", ":888888"},
      {"signed port", ":+80", ":+80"},
      {"port with a letter", ":80a", ":80a"},
      {"service name as port", "localhost:http", "localhost:http"},
      {"IPv6 without brackets", "::1:8888", "::1:8888"},
      {"IPv6 without brackets, no port", "::1", "::1"},
      {"empty brackets", "[]:8888", "[]:8888"},
      {"unclosed bracket", "[::1:8888", "[::1:8888"},
      {"IPv4 in brackets", "[127.0.0.1]:8888", "[127.0.0.1]:8888"},
      {"IPv4 out of range", "256.0.0.1:8888", "256.0.0.1:8888"},
      {"IPv4 too short", "127.1:8888", "127.1:8888"},
      {"scheme in front", "http://127.0.0.1:8888", "http://127.0.0.1:8888"},
      {"path after the port", "127.0.0.1:8888/", "127.0.0.1:8888/"},
      {"space after the colon", "127.0.0.1: 8888", "127.0.0.1: 8888"},
      {"trailing space", ":8888 ", ":8888 "},
      {"underscore in a host", "my_host:8888", "my_host:8888"},
      {"hyphen ending a label", "host-.lan:8888", "host-.lan:8888"},
      {"empty label", "host..lan:8888", "host..lan:8888"},
      {"garbage", "any", "any"},
      {"line feed and quote shown escaped", "a\n\"b:1", "a\\x0a\\\"b:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ListenAddress> got = ParseListenAddress(c.text);
    // ServerAddress is called only if the assertion fails, when got does hold an address.
    ASSERT_FALSE(got.ok()) << got->ServerAddress();
    EXPECT_EQ(got.error().message(), "invalid LISTEN_ADDRESS value \"" + c.shown + "\"");
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

}  // namespace
}  // namespace trevolo
