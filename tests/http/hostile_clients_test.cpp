// The server against clients that misbehave on purpose: clients that reset while their answer
// is written, that send their request a byte now and then, that hold large unfinished requests.
#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/broken_connection_log.h"
#include "http/http_server.h"
#include "tests/support/raw_connection.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using trevolo::testing::CaptureSink;
using trevolo::testing::ManualClock;
using trevolo::testing::RawConnection;

constexpr size_t kBigBody = size_t{8} << 20;

class HostileClientsTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    RouterOptions router_options;
    router_options.out = &out_;
    router_options.err = &err_;
    router_options.debug = false;
    router_ = std::make_shared<Router>(router_options);
    router_->GET("/health", [](RouteContext&) {
      Response r;
      r.body = "OK";
      return r;
    });
    router_->GET("/big", [](RouteContext&) {
      Response r;
      r.body.assign(kBigBody, 'x');
      return r;
    });
    server_ = std::make_unique<HttpServer>(ListenAddress{"127.0.0.1", 0}, router_, err_, options);
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    Result<uint16_t> port = server_->WaitUntilListening();
    ASSERT_OK(port);
    port_ = *port;
  }

  void TearDown() override {
    if (server_) {
      EXPECT_OK(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
      if (serving_.joinable()) serving_.join();
    }
  }

  // Whether GET /health is answered on a fresh connection within limit.
  bool HealthAnswers(std::chrono::milliseconds limit) {
    RawConnection c(port_);
    c.Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::optional<std::string> all = c.ReadUntilClosed(limit);
    return all && all->find("\r\n\r\nOK") != std::string::npos;
  }

  CaptureSink out_, err_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

// Clients that reset while a large answer is being written to them: no request header value
// (the session cookie!) reaches any output, and fifty such events are one log line.
TEST_F(HostileClientsTest, ResetsDuringTheAnswerAreOneLineWithoutTheRequest) {
  Start();
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; ++i) {
    RawConnection c(port_);
    c.Send(
        "GET /big HTTP/1.1\r\nHost: x\r\nCookie: SESSIONID=secret-cookie-value\r\n"
        "Authorization: Bearer secret-token\r\nX-Other: visible-value\r\n\r\n");
    // Some of the answer arrives; the rest meets a reset.
    char first[1024];
    (void)::recv(c.fd(), first, sizeof first, MSG_WAITALL);
    c.Reset();
  }
  // Every connection has been seen to end: health is answered afterwards.
  ASSERT_TRUE(HealthAnswers(10s));
  EXPECT_OK(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
  serving_.join();
  server_.reset();
  for (const std::string& text : {err_.Text(), out_.Text()}) {
    EXPECT_THAT(text, Not(HasSubstr("secret-cookie-value")));
    EXPECT_THAT(text, Not(HasSubstr("secret-token")));
    EXPECT_THAT(text, Not(HasSubstr("visible-value")));
  }
  const std::vector<std::string> lines = err_.Writes();
  ASSERT_LE(lines.size(), 1u) << err_.Text();
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d A client went away before its )"
                         R"(answer was sent: write: [^\n]+\n)")))
        << line;
  }
}

// Slow clients take every place under the cap, each with a request begun: their heads do not
// arrive within the limit, so they are closed, and a new client is served.
TEST_F(HostileClientsTest, SlowHeadsAreClosedAndLetOthersIn) {
  HttpServerOptions options;
  options.max_connections = 8;
  options.request_head_limit = 300ms;
  Start(options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < options.max_connections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nHo"));
  }
  EXPECT_TRUE(HealthAnswers(30s)) << "no answer while slow heads hold every place";
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(30s));
  // A head that comes whole in time is served, however slowly its bytes came within it.
  RawConnection steady(port_);
  for (char ch : std::string("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    ASSERT_TRUE(steady.Send(std::string_view(&ch, 1)));
  }
  EXPECT_THAT(steady.ReadUntilClosed(30s).value_or(""), ::testing::EndsWith("\r\n\r\nOK"));
}

// A head that has arrived whole is not cut off while its body comes, but at the cap such a
// connection can make room (as any request still arriving can), also once past the head limit.
TEST_F(HostileClientsTest, SlowBodiesMakeRoomAtTheCapOnceLate) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.request_head_limit = 300ms;
  Start(options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < options.max_connections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send(
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nfirst bytes"));
  }
  // Let the server read what they sent (until then it may count them idle and let one more in).
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(HealthAnswers(30s)) << "no answer while slow bodies hold every place";
  size_t closed = 0;
  for (auto& c : slow) closed += c->ClosedWithin(2s) ? 1 : 0;
  EXPECT_LE(closed, 1u) << "only what the new client needed";
}

// Slow heads that hold every place under the cap, well within the head limit: a new client is
// answered at once, at the cost of one of them; the others keep their places and are served when
// their heads are whole.
TEST_F(HostileClientsTest, SlowHeadsAtTheCapMakeRoomWithinTheirLimit) {
  HttpServerOptions options;
  options.max_connections = 8;
  Start(options);  // the head limit as the service has it, 30 s
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < options.max_connections; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nHo"));
  }
  EXPECT_TRUE(HealthAnswers(10s)) << "no answer while slow heads hold every place";
  std::vector<RawConnection*> kept;
  for (auto& c : slow) {
    if (!c->ClosedWithin(500ms)) kept.push_back(c.get());
  }
  EXPECT_EQ(kept.size(), slow.size() - 1) << "only what the new client needed";
  for (RawConnection* c : kept) {
    ASSERT_TRUE(c->Send("st: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(c->ReadUntilClosed(30s).value_or(""), ::testing::EndsWith("\r\n\r\nOK"));
  }
}

// Which connection makes room at the cap: first one that waits for a request, then the one whose
// request arrives most slowly; one whose request comes at a network's pace keeps its place.
TEST_F(HostileClientsTest, AtTheCapTheSlowestArrivingRequestMakesRoomAfterTheIdle) {
  HttpServerOptions options;
  options.max_connections = 4;
  Start(options);
  const std::string brisk_head =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'p');
  RawConnection waiting(port_);  // sends nothing: waits for its request
  RawConnection trickle(port_);
  ASSERT_TRUE(trickle.Send("G"));
  std::vector<std::unique_ptr<RawConnection>> brisk;
  auto add_brisk = [&] {
    brisk.push_back(std::make_unique<RawConnection>(port_));
    EXPECT_TRUE(brisk.back()->Send(brisk_head));
  };
  add_brisk();
  add_brisk();
  // Let the server read what they sent (until then a connection counts as one that waits).
  std::this_thread::sleep_for(200ms);

  add_brisk();  // past the cap
  EXPECT_TRUE(waiting.ClosedWithin(10s)) << "the waiting connection made room";
  EXPECT_FALSE(trickle.ClosedWithin(200ms));
  add_brisk();  // past the cap again
  EXPECT_TRUE(trickle.ClosedWithin(10s)) << "the slowest request made room";
  for (auto& c : brisk) {
    ASSERT_TRUE(c->Send("\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(c->ReadUntilClosed(30s).value_or(""), ::testing::EndsWith("\r\n\r\nOK"));
  }
}

// Clients that stop reading a large answer hold every place under the cap: once their answers
// have made no progress for the limit, they make room, while a client that reads its answer
// slowly but steadily keeps its place and gets all of it.
TEST_F(HostileClientsTest, ReadersThatStopMakeRoomAtTheCapOnceStalled) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.answer_stall_limit = 300ms;
  Start(options);
  auto ask_big = [&](int receive_buffer) {
    auto c = std::make_unique<RawConnection>(port_);
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    EXPECT_TRUE(c->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    return c;
  };
  std::vector<std::unique_ptr<RawConnection>> stopped;
  // One more than the cap: the server takes one over it while it looks for room.
  for (size_t i = 0; i < options.max_connections; ++i) stopped.push_back(ask_big(4096));
  std::unique_ptr<RawConnection> steady = ask_big(256 * 1024);
  size_t steady_got = 0;
  std::thread reader([&] {
    std::vector<char> piece(64 * 1024);
    while (steady_got < kBigBody) {
      const ssize_t n = ::recv(steady->fd(), piece.data(), piece.size(), 0);
      if (n <= 0) return;
      steady_got += static_cast<size_t>(n);
      std::this_thread::sleep_for(20ms);  // about 3 MiB a second: slow, never still
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(HealthAnswers(10s)) << "no answer while stopped readers hold every place";
  EXPECT_TRUE(HealthAnswers(10s)) << "no answer while stopped readers hold every place";
  reader.join();
  EXPECT_GE(steady_got, kBigBody) << "the steady reader lost its answer";
  size_t closed = 0;
  for (auto& c : stopped) closed += c->ClosedWithin(1s) ? 1 : 0;
  EXPECT_GE(closed, 1u) << "the health probes made room";
}

// Unfinished requests hold bytes; past the limit on their total, the connection holding most
// is closed, and the others are served when their requests are complete.
TEST_F(HostileClientsTest, UnfinishedRequestsPastTheByteLimitLoseTheLargest) {
  HttpServerOptions options;
  options.arriving_bytes_limit = size_t{1} << 20;
  Start(options);
  auto begin = [&](size_t pad) {
    auto c = std::make_unique<RawConnection>(port_);
    EXPECT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " +
                        std::string(pad, 'p')));
    return c;
  };
  // Sent one after another, so that each has arrived before the next comes: the third pushes
  // the total past 1 MiB, and the second holds most.
  auto small = begin(150 * 1024);
  ASSERT_FALSE(small->ClosedWithin(200ms));
  auto large = begin(800 * 1024);
  ASSERT_FALSE(large->ClosedWithin(200ms));
  auto other = begin(150 * 1024);
  EXPECT_TRUE(large->ClosedWithin(30s));
  for (auto* c : {small.get(), other.get()}) {
    c->Send("\r\n\r\n");
    EXPECT_THAT(c->ReadUntilClosed(30s).value_or(""), ::testing::EndsWith("\r\n\r\nOK"));
  }
}

TEST(BrokenConnectionLogTest, OneLineAMinuteWithTheCountOfTheOthers) {
  CaptureSink sink;
  auto clock = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 365)));
  BrokenConnectionLog log(sink, clock);
  struct Step {
    int advance_seconds;
    const char* failure;
    const char* printed;  // nullptr: counted only
  };
  const Step steps[] = {
      {0, "write: Broken pipe",
       "A client went away before its answer was sent: write: Broken pipe"},
      {1, "write: Broken pipe", nullptr},
      {58, "write: Connection reset by peer", nullptr},
      {1, "write: Connection reset by peer",
       "A client went away before its answer was sent: write: Connection reset by peer (and 2 "
       "more since the last such line)"},
      {120, "write: Broken pipe",
       "A client went away before its answer was sent: write: Broken pipe"},
  };
  size_t lines = 0;
  for (const Step& step : steps) {
    clock->Advance(std::chrono::seconds(step.advance_seconds));
    log.Note(step.failure);
    const std::vector<std::string> writes = sink.Writes();
    if (step.printed == nullptr) {
      EXPECT_EQ(writes.size(), lines) << step.failure;
      continue;
    }
    ASSERT_EQ(writes.size(), ++lines) << step.printed;
    EXPECT_THAT(writes.back(), ::testing::EndsWith(std::string(" ") + step.printed + "\n"));
  }
}

}  // namespace
}  // namespace trevolo
