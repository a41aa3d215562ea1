/*
 * Checks how a served request becomes one access-log line, from the small formatters up to a whole
 * router. The first tests cover duration text, text quoting and the choice of client address, each
 * as a table of inputs and wanted results. The AccessLineTest cases then compare whole lines built
 * from Entry(), changing single fields. The last test serves a request through a Router, to show
 * that the sink and TERM together decide whether escape codes appear.
 */
#include "http/access_log.h"

#include "http/router.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using trevolo::testing::CaptureSink;
using trevolo::testing::EnvGuard;
using trevolo::testing::ManualClock;
using trevolo::testing::ScopedTimeZone;

// A sink that claims to be a terminal.
class TerminalSink final : public LineSink {
 public:
  // Appends, so text holds everything written and a test can compare it whole; an unexpected extra
  // line would fail the comparison.
  void Write(std::string_view line) override { text += line; }
  bool IsTerminal() const override { return true; }
  std::string text;
};

// 2026-12-21 09:05:03 UTC.
const std::chrono::system_clock::time_point kEnd =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + 9h + 5min + 3s;

// The baseline entry: tests copy it and change only the fields they are about. Its latency has six
// fractional digits in milliseconds, so a lost or rounded digit shows in the output.
AccessLogEntry Entry() {
  AccessLogEntry e;
  e.end = kEnd;
  e.status = 200;
  e.latency = 1'234'567ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/health";
  return e;
}

TEST(FormatDurationTest, GoForms) {
  // Below a minute a single unit is used and trailing zeros are dropped: 12'500ns gives 12.5µs.
  // The pairs around 1000ns, 1ms and 1s pin where the unit changes. From a minute on, smaller
  // units stay even when zero (90min is 1h30m0s), and hours do not roll over into days.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {512ns, "512ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {12'500ns, "12.5µs"},
      {999'999ns, "999.999µs"},
      {1ms, "1ms"},
      {1'234'567ns, "1.234567ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1'000'000'001ns, "1.000000001s"},
      {59'999ms, "59.999s"},
      {60s, "1m0s"},
      {62'500ms, "1m2.5s"},
      {3603s, "1h0m3s"},
      {90min, "1h30m0s"},
      {100h + 1s, "100h0m1s"},
      {-1500ms, "-1.5s"},
      {-512ns, "-512ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(QuoteTextTest, EscapesLikeGoQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"/health", "\"/health\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want) << in;
}

TEST(ClientAddressTest, ForwardedHeadersThenPeer) {
  struct Case {
    HeaderList headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "192.0.2.1"},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1,::1"}}, "203.0.113.7"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "::ffff:10.1.2.3"}}, "::ffff:10.1.2.3"},
      {{{"X-Forwarded-For", "203.0.113.7, junk"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "203.0.113.7,,10.0.0.1"}}, "192.0.2.1"},
      {{{"X-Forwarded-For", "1.2.3"}}, "192.0.2.1"},
      {{{"X-Forwarded-For", "1.2.3.4:80"}}, "192.0.2.1"},
      {{{"X-Forwarded-For", "256.1.1.1"}}, "192.0.2.1"},
      {{{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {{{"x-real-ip", " 198.51.100.3 "}}, "198.51.100.3"},
      {{{"X-Real-IP", "host.example"}}, "192.0.2.1"},
      {{{"X-Real-IP", "fe80::1%eth0"}}, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    Request r;
    r.headers = c.headers;
    r.remote_addr = "192.0.2.1";
    EXPECT_EQ(ClientAddress(r), c.want) << ::testing::PrintToString(c.headers);
  }
}

class AccessLineTest : public ::testing::Test {
 protected:
  // Fixes the zone, so that kEnd prints as 09:05:03 whatever the machine's own setting.
  ScopedTimeZone tz_{"UTC"};
};

TEST_F(AccessLineTest, ExactLayout) {
  EXPECT_EQ(FormatAccessLine(Entry(), false),
            "[HTTP] 2026/12/21 - 09:05:03 | 200 |    1.234567ms |       127.0.0.1 | GET      "
            "\"/health\"\n");

  AccessLogEntry e = Entry();
  e.status = 404;
  e.latency = 12'500ns;  // "µs" is one column wide
  // At 21 characters this overflows the 15-column address field: the line grows and the address is
  // not cut.
  e.client_ip = "2001:db8:1234:5678::1";
  e.method = "OPTIONS";
  e.path = "/a \"b\"\n";
  // Joined to the path with "?" inside the same quotes, and not decoded: %41 stays %41. The
  // newline in the path is escaped, so it cannot start a new log line.
  e.raw_query = "x=1&y=%41";
  e.errors = {"first", "second"};
  EXPECT_EQ(FormatAccessLine(e, false),
            "[HTTP] 2026/12/21 - 09:05:03 | 404 |        12.5µs | 2001:db8:1234:5678::1 | OPTIONS  "
            "\"/a \\\"b\\\"\\n?x=1&y=%41\"\nError #01: first\nError #02: second\n");
}

TEST_F(AccessLineTest, LatencyAboveOneMinuteDropsTheFraction) {
  // The fraction is cut, not rounded: 3603'900ms prints 1h0m3s. FormatDuration itself keeps it,
  // giving 1m2.5s for 62'500ms where the line has 1m2s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {512ns, "        512ns"},    {59'999ms, "      59.999s"},   {60s, "         1m0s"},
      {62'500ms, "         1m2s"}, {3603'900ms, "       1h0m3s"},
  };
  for (const auto& [d, want] : cases) {
    AccessLogEntry e = Entry();
    e.latency = d;
    EXPECT_THAT(FormatAccessLine(e, false), HasSubstr("| 200 | " + want + " | ")) << d.count();
  }
}

TEST_F(AccessLineTest, LocalTimeOfTheEnd) {
  ScopedTimeZone tz("Asia/Kolkata");  // +05:30
  EXPECT_THAT(FormatAccessLine(Entry(), false), HasSubstr("[HTTP] 2026/12/21 - 14:35:03 | "));
}

TEST_F(AccessLineTest, Colours) {
  EXPECT_EQ(
      FormatAccessLine(Entry(), true),
      "[HTTP] 2026/12/21 - 09:05:03 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       127.0.0.1 "
      "|\x1b[97;44m GET     \x1b[0m \"/health\"\n");
  // 101 shares the colours of 301, while 600 and 0, outside the usual classes, share those of 500.
  const std::pair<int, std::string> statuses[] = {
      {200, "97;42"}, {299, "97;42"}, {101, "90;47"}, {301, "90;47"},
      {404, "90;43"}, {500, "97;41"}, {600, "97;41"}, {0, "97;41"},
  };
  for (const auto& [status, params] : statuses) {
    AccessLogEntry e = Entry();
    e.status = status;
    EXPECT_THAT(FormatAccessLine(e, true), HasSubstr("|\x1b[" + params + "m ")) << status;
  }
  const std::pair<std::string, std::string> methods[] = {
      {"GET", "97;44"},   {"POST", "97;46"}, {"PUT", "90;43"},     {"DELETE", "97;41"},
      {"PATCH", "97;42"}, {"HEAD", "97;45"}, {"OPTIONS", "90;47"}, {"TRACE", "0"},
  };
  for (const auto& [method, params] : methods) {
    AccessLogEntry e = Entry();
    e.method = method;
    // The method belongs in the searched text: the status field before it is coloured too, and for
    // PATCH its 97;42 is the same as that of status 200.
    EXPECT_THAT(FormatAccessLine(e, true), HasSubstr("|\x1b[" + params + "m " + method)) << method;
  }
}

TEST(UseColorTest, TerminalAndTerm) {
  TerminalSink terminal;
  CaptureSink capture;
  EXPECT_TRUE(UseColor(terminal, "xterm-256color"));
  // A null TERM does not turn colour off on a terminal; "dumb" does.
  EXPECT_TRUE(UseColor(terminal, nullptr));
  EXPECT_FALSE(UseColor(terminal, "dumb"));
  EXPECT_FALSE(UseColor(capture, "xterm-256color"));
}

TEST_F(AccessLineTest, RouterColoursOnlyOnATerminal) {
  // Builds a new router on each call, after the caller has set TERM. The clock is never advanced,
  // so the latency is exactly 0s and whole lines can be compared.
  auto serve = [](LineSink& sink) {
    RouterOptions options;
    options.out = &sink;
    options.debug = false;
    options.clock = std::make_shared<ManualClock>(kEnd);
    Router router(options);
    router.GET("/", [](RouteContext&) { return Response{}; });
    Request r;
    r.method = "GET";
    // No request is parsed here, so both fields are filled by hand.
    r.target = r.path = "/";
    r.remote_addr = "127.0.0.1";
    router.Serve(r);
  };
  {
    EnvGuard term;
    term.Set("TERM", "xterm");
    TerminalSink terminal;
    serve(terminal);
    EXPECT_EQ(
        terminal.text,
        "[HTTP] 2026/12/21 - 09:05:03 |\x1b[97;42m 200 \x1b[0m|            0s |       127.0.0.1 "
        "|\x1b[97;44m GET     \x1b[0m \"/\"\n");
  }
  {
    EnvGuard term;
    term.Set("TERM", "dumb");
    TerminalSink terminal;
    serve(terminal);
    EXPECT_EQ(
        terminal.text,
        "[HTTP] 2026/12/21 - 09:05:03 | 200 |            0s |       127.0.0.1 | GET      \"/\"\n");
  }
  {
    EnvGuard term;
    // Same TERM as in the coloured case, so only the sink can account for the missing escape
    // codes.
    term.Set("TERM", "xterm");
    CaptureSink capture;
    serve(capture);
    EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("\x1b[")));
  }
}

}  // namespace
}  // namespace trevolo
