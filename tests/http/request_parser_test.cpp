/*
 * Feeds raw byte strings to ReadRequest and checks the RequestReading that comes back. The two
 * table tests fix which bytes are served, silently closed or refused, with the second one bent on
 * framing and the Host rule. The last test follows two requests in one buffer: consumed from the
 * first reading marks where the next call has to start.
 */
#include "http/request_parser.h"

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using Outcome = RequestReading::Outcome;

// What the server does with the bytes a client sent before closing its side: serve a request,
// close silently, or refuse with a status.
TEST(ReadRequestTest, OutcomesAsTheServerSeesThem) {
  // 1 << 20 is 1048576 bytes of value, so with its name and line end this one field already passes
  // 1 MiB.
  const std::string big_field = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    Outcome outcome;
    // Stays 0 unless the outcome is kRefused.
    int refusal_status;
  };
  // Input that ends inside the header or the body expects kClosed: Content-Length: 5 with only
  // "ab" sent is three bytes short. That row and the oversized body carry no Host, yet expect
  // kClosed and 413, so the Host rule must not answer them first.
  const std::vector<Case> cases = {
      {"plain get", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", RequestReading::kRequest, 0},
      {"nothing sent", "", RequestReading::kClosed, 0},
      {"header cut short", "GET /health HTTP/1.1\r\nHost:", RequestReading::kClosed, 0},
      {"body cut short", "POST /sync HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
       RequestReading::kClosed, 0},
      {"not http", "NOT A REQUEST\r\n\r\n", RequestReading::kRefused, 400},
      {"malformed escape", "GET /echo/%zz HTTP/1.1\r\n\r\n", RequestReading::kRefused, 400},
      {"authority form", "CONNECT example.org:443 HTTP/1.1\r\n\r\n", RequestReading::kRefused, 400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\n" + big_field + "\r\n", RequestReading::kRefused,
       431},
      {"body over 1 MiB", "POST /sync HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       RequestReading::kRefused, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReading r = ReadRequest(c.bytes);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.refusal_status, c.refusal_status);
  }
}

// A body's end must be read the same way by every reader on the path, and an HTTP/1.1 request
// names its host: anything else is refused before the router sees it.
TEST(ReadRequestTest, FramingAndHostRules) {
  struct Case {
    std::string name;
    std::string head;  // request line and fields, without the blank line
    Outcome outcome;
  };
  const std::string post = "POST /sync HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n", RequestReading::kRequest},
      {"chunked, other case and blanks", post + "Transfer-Encoding:  Chunked \r\n",
       RequestReading::kRequest},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n", RequestReading::kRefused},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n", RequestReading::kRefused},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n",
       RequestReading::kRefused},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n",
       RequestReading::kRefused},
      {"chunked then another field",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       RequestReading::kRefused},
      {"identity", post + "Transfer-Encoding: identity\r\n", RequestReading::kRefused},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n",
       RequestReading::kRefused},
      {"empty coding list", post + "Transfer-Encoding: ,\r\n", RequestReading::kRequest},
      {"http/1.1 without host", "GET /health HTTP/1.1\r\n", RequestReading::kRefused},
      {"http/1.1 with empty host", "GET /health HTTP/1.1\r\nHost:\r\n", RequestReading::kRequest},
      {"host in other case", "GET /health HTTP/1.1\r\nhOsT: x\r\n", RequestReading::kRequest},
      {"http/1.0 without host", "GET /health HTTP/1.0\r\n", RequestReading::kRequest},
  };
  // A chunked body when the request says so, else a second request that a reader taking the
  // first as bodiless would serve.
  const std::string chunked_body = "0\r\n\r\n";
  const std::string smuggled = "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without its first letter the word matches both "chunked" and "Chunked", so each row that
    // names the coding in either spelling gets a body, refused rows included.
    const bool chunked = c.head.find("hunked") != std::string::npos;
    // The empty line that ends the head is added here. For the "," row the second request follows
    // at once; for a chunked row it follows the zero-size chunk.
    RequestReading r = ReadRequest(c.head + "\r\n" + (chunked ? chunked_body : "") + smuggled);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.refusal_status, c.outcome == RequestReading::kRefused ? 400 : 0);
    if (r.outcome == RequestReading::kRequest) {
      // An empty body shows that the bytes of GET /secret were not taken for the first request's
      // content.
      EXPECT_EQ(r.request.body, "");
    }
  }
}

TEST(ReadRequestTest, FillsTheRequestAndStopsAtItsEnd) {
  // The target mixes a valid escape in the path with a malformed one in the query: %31 has to
  // become 1, while %zz must pass through untouched because the query stays raw.
  const std::string first =
      "POST /activities/%31?limit=2&x=%zz HTTP/1.1\r\nHost: x\r\nX-A:  v \r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string second = "GET / HTTP/1.0\r\n\r\n";
  RequestReading r = ReadRequest(first + second);
  ASSERT_EQ(r.outcome, RequestReading::kRequest);
  EXPECT_EQ(r.consumed, first.size());
  EXPECT_EQ(r.request.method, "POST");
  EXPECT_EQ(r.request.target, "/activities/%31?limit=2&x=%zz");
  EXPECT_EQ(r.request.path, "/activities/1");
  EXPECT_EQ(r.request.raw_query, "limit=2&x=%zz");
  EXPECT_EQ(r.request.Header("x-a"), "v");
  EXPECT_EQ(r.request.body, "abc");
  // The version is the major digit times ten plus the minor one: HTTP/1.1 reads as 11, HTTP/1.0 as
  // 10.
  EXPECT_EQ(r.version, 11u);
  EXPECT_TRUE(r.keep_alive);

  // The joined string is gone after this statement, so the checks below count on a reading that
  // does not point into its input.
  RequestReading next = ReadRequest(std::string_view(first + second).substr(r.consumed));
  ASSERT_EQ(next.outcome, RequestReading::kRequest);
  EXPECT_EQ(next.request.path, "/");
  EXPECT_EQ(next.version, 10u);
  // HTTP/1.0 closes by default and this request has no Connection field asking otherwise.
  EXPECT_FALSE(next.keep_alive);
}

}  // namespace
}  // namespace trevolo
