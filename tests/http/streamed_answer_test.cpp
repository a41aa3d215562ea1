// Answers whose body a BodySource makes while it is sent, over loopback: the framing for
// HTTP/1.1 and HTTP/1.0, the pace of a slow reader, a client that goes away, a source that
// fails, and what follows such an answer on its connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http/body_source.h"
#include "http/http_server.h"
#include "tests/support/chunked_body.h"
#include "tests/support/test_support.h"
#include "tests/support/wire_client.h"
#include "util/decimal_int.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using trevolo::testing::CaptureSink;
using trevolo::testing::ChunkedBody;
using trevolo::testing::WireClient;

// Piece number index of the made body: its number, then filler up to size bytes, so that a
// piece lost, repeated or out of order shows in the body.
std::string Piece(size_t index, size_t size) {
  std::string piece = "<" + std::to_string(index) + ">";
  piece.resize(size, static_cast<char>('a' + index % 26));
  return piece;
}

std::string Body(size_t pieces, size_t size) {
  std::string body;
  for (size_t i = 0; i < pieces; ++i) body += Piece(i, size);
  return body;
}

// What the test sees of its sources.
struct SourceLog {
  std::atomic<int> made{0};  // pieces made, by every source
  std::atomic<int> live{0};  // sources not yet destroyed
};

// pieces pieces of size bytes; with fail_at, an error in place of that piece.
class PieceSource final : public BodySource {
 public:
  PieceSource(std::shared_ptr<SourceLog> log, size_t pieces, size_t size,
              std::optional<size_t> fail_at)
      : log_(std::move(log)), pieces_(pieces), size_(size), fail_at_(fail_at) {
    ++log_->live;
  }
  ~PieceSource() override { --log_->live; }

  Status Next(std::string& out) override {
    if (fail_at_ && next_ == *fail_at_) return Error("the rows could not be read");
    if (next_ == pieces_) return OkStatus();
    out = Piece(next_++, size_);
    ++log_->made;
    return OkStatus();
  }

 private:
  const std::shared_ptr<SourceLog> log_;
  const size_t pieces_;
  const size_t size_;
  const std::optional<size_t> fail_at_;
  size_t next_ = 0;
};

std::string Get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view fields = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: x\r\n" +
         std::string(fields) + "\r\n";
}

// Waits up to 10 s for done to hold.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class StreamedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouterOptions options;
    options.out = &out_;
    options.err = &err_;
    options.debug = false;
    router_ = std::make_shared<Router>(options);
    // /stream?pieces=N&size=S[&fail=K]: N pieces of S bytes; with fail, the source fails in
    // place of piece K.
    const auto stream = [this](RouteContext& c) {
      const auto number = [&c](std::string_view name) {
        return static_cast<size_t>(ParseDecimalInt(c.Query(name)).value);
      };
      std::optional<size_t> fail_at;
      if (!c.Query("fail").empty()) fail_at = number("fail");
      Response r;
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.headers.emplace_back("X-Kept", "yes");
      if (!c.request().accepts_body_source) {
        r.body = Body(number("pieces"), number("size"));
        return r;
      }
      r.body_source =
          std::make_shared<PieceSource>(log_, number("pieces"), number("size"), fail_at);
      return r;
    };
    router_->GET("/stream", stream);
    router_->Handle("HEAD", "/stream", stream);
    router_->GET("/stream-worker", stream, HandlerKind::kMayBlock);
    router_->GET("/health", [](RouteContext&) {
      Response r;
      r.body = "OK";
      return r;
    });
    server_ = std::make_unique<HttpServer>(ListenAddress{"127.0.0.1", 0}, router_, err_);
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    Result<uint16_t> port = server_->WaitUntilListening();
    ASSERT_OK(port);
    port_ = *port;
  }

  void TearDown() override {
    EXPECT_OK(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
    serving_.join();
    server_.reset();
    EXPECT_EQ(log_->live.load(), 0) << "a source outlived its connection";
  }

  CaptureSink out_;
  CaptureSink err_;
  std::shared_ptr<SourceLog> log_ = std::make_shared<SourceLog>();
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  uint16_t port_ = 0;
};

// HTTP/1.1: chunks, one per piece, and the last chunk; the handler's fields stay, the
// connection stays open, and a request sent right behind is answered after the whole body.
TEST_F(StreamedAnswerTest, Http11GetsChunksAndKeepsTheConnection) {
  struct Case {
    const char* target;
    size_t pieces;
    size_t size;
  };
  for (const Case& c :
       {Case{"/stream?pieces=3&size=10", 3, 10}, Case{"/stream?pieces=0&size=10", 0, 10},
        Case{"/stream?pieces=40&size=100000", 40, 100000},
        Case{"/stream-worker?pieces=5&size=70000", 5, 70000}}) {
    SCOPED_TRACE(c.target);
    WireClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(Get(c.target) + Get("/health"));
    const std::string head = client.ReadHead();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(head, HasSubstr("X-Kept: yes\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nDate: "));
    EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(head, Not(HasSubstr("Connection: close")));
    const ChunkedBody body = client.ReadChunked();
    EXPECT_TRUE(body.complete);
    EXPECT_FALSE(body.malformed);
    EXPECT_EQ(body.chunks, c.pieces);
    EXPECT_EQ(body.body, Body(c.pieces, c.size));
    EXPECT_THAT(client.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(client.Read(2), "OK");
  }
}

// HTTP/1.0 has no chunks: the pieces as they are, ended by the close, also when the client
// asked to keep the connection.
TEST_F(StreamedAnswerTest, Http10GetsTheBytesEndedByTheClose) {
  for (const char* fields : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(fields);
    WireClient client(port_);
    client.Send(Get("/stream?pieces=4&size=50000", "HTTP/1.0", fields));
    const std::string head = client.ReadHead();
    EXPECT_THAT(head, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
    EXPECT_THAT(head, Not(HasSubstr("keep-alive")));
    EXPECT_EQ(client.ReadToEnd(), Body(4, 50000));
    EXPECT_FALSE(client.reset());
  }
}

// HEAD: the head the GET would have, and no body; the connection serves on.
TEST_F(StreamedAnswerTest, HeadGetsTheHeadOnly) {
  WireClient client(port_);
  client.Send("HEAD /stream?pieces=3&size=10 HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/health"));
  const std::string head = client.ReadHead();
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(client.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(client.Read(2), "OK");
  EXPECT_EQ(log_->made.load(), 0);
}

// A client that stops reading holds up its source: the next piece is made only once the one
// before it is in the socket, so what is made stays within what the socket buffers hold.
// Then the client reads on and gets every byte.
TEST_F(StreamedAnswerTest, ASlowReaderIsFedAtItsOwnPace) {
  constexpr size_t kPieces = 600;
  constexpr size_t kSize = 64 * 1024;  // 37.5 MiB in all
  WireClient client(port_, /*receive_buffer=*/64 * 1024);
  client.Send(Get("/stream?pieces=600&size=65536"));
  ASSERT_THAT(client.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Whatever the pause, the sockets hold a few MiB at most: without the wait for each write
  // the whole body would be made at once.
  std::this_thread::sleep_for(300ms);
  const int made_while_stalled = log_->made.load();
  EXPECT_LT(made_while_stalled, 200) << "pieces made while the client read nothing";
  const ChunkedBody body = client.ReadChunked();
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body.size(), kPieces * kSize);
  EXPECT_EQ(body.body, Body(kPieces, kSize));
}

// A client that goes away mid-body: the source is dropped with its connection, nothing more
// is made, and the server serves on.
TEST_F(StreamedAnswerTest, AClientThatGoesAwayDropsItsSource) {
  {
    WireClient client(port_, /*receive_buffer=*/64 * 1024);
    client.Send(Get("/stream?pieces=100000&size=65536"));
    ASSERT_THAT(client.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(client.Read(100).size(), 100u);
    client.Abort();
  }
  EXPECT_TRUE(Eventually([&] { return log_->live.load() == 0; })) << "the source is still held";
  EXPECT_LT(log_->made.load(), 1000);
  WireClient next(port_);
  next.Send(Get("/health"));
  EXPECT_THAT(next.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // At most the one summarised line of a client gone, nothing of the request.
  EXPECT_THAT(err_.Text(), Not(HasSubstr("Host")));
}

// A source that fails cuts the answer short: no last chunk (HTTP/1.1), a reset rather than the
// close that would end an HTTP/1.0 body as if whole; one log line says why; the server serves
// on.
TEST_F(StreamedAnswerTest, ASourceThatFailsCutsTheAnswerShort) {
  {
    WireClient client(port_);
    client.Send(Get("/stream?pieces=10&size=1000&fail=3") + Get("/health"));
    ASSERT_THAT(client.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
    const ChunkedBody body = client.ReadChunked();
    EXPECT_FALSE(body.complete);
    EXPECT_FALSE(body.malformed);
    EXPECT_EQ(body.body, Body(3, 1000).substr(0, body.body.size()));
    EXPECT_EQ(client.ReadHead(), "") << "nothing may follow a body cut short";
  }
  {
    WireClient client(port_);
    client.Send(Get("/stream?pieces=10&size=1000&fail=3", "HTTP/1.0"));
    ASSERT_THAT(client.ReadHead(), StartsWith("HTTP/1.0 200 OK\r\n"));
    const std::string got = client.ReadToEnd();
    EXPECT_TRUE(client.reset()) << "an orderly close would pass for the end of the body";
    EXPECT_EQ(got, Body(3, 1000).substr(0, got.size()));
  }
  EXPECT_EQ(err_.Writes().size(), 2u) << err_.Text();
  EXPECT_THAT(err_.Text(), HasSubstr("An answer was cut short: the rows could not be read\n"));
  WireClient next(port_);
  next.Send(Get("/health"));
  EXPECT_THAT(next.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Router::Serve without a server: the request does not accept a source, and the route answers
// whole.
TEST_F(StreamedAnswerTest, WithoutAServerTheAnswerIsWhole) {
  Request request;
  request.method = "GET";
  request.path = "/stream";
  request.raw_query = "pieces=3&size=10";
  const Response r = router_->Serve(request);
  EXPECT_EQ(r.body_source, nullptr);
  EXPECT_EQ(r.body, Body(3, 10));
}

}  // namespace
}  // namespace trevolo
