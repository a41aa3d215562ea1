#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http/internal/io_lanes.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using trevolo::testing::CaptureSink;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;

// A raw TCP client: exactly the bytes the test writes, and the bytes the server answers.
class Client {
 public:
  // receive_buffer: a small kernel receive buffer, set before connecting (0: the default).
  explicit Client(uint16_t port, const char* host = "127.0.0.1", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One response: the header block and, after it, Content-Length bytes of body (none for HEAD).
  // "" when the connection closed first.
  std::string ReadResponse(bool head = false) {
    while (true) {
      size_t end = buffered_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string lower = buffered_.substr(0, end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t p = lower.find("\r\ncontent-length: "); p != std::string::npos && !head) {
          length = std::stoul(lower.substr(p + 18));
        }
        size_t total = end + 4 + length;
        while (buffered_.size() < total) {
          if (!Fill()) return "";
        }
        std::string response = buffered_.substr(0, total);
        buffered_.erase(0, total);
        return response;
      }
      if (!Fill()) return "";
    }
  }

  std::string Request(std::string_view data, bool head = false) {
    Send(data);
    return ReadResponse(head);
  }

  // The first n bytes that arrive ("" when the connection closed first); they stay buffered.
  std::string Peek(size_t n) {
    while (buffered_.size() < n) {
      if (!Fill()) return "";
    }
    return buffered_.substr(0, n);
  }

  // Reads give up after d (the read then reports the connection as closed).
  void ReceiveTimeout(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // True when the server closed the connection (reads end of stream or reset) with nothing more.
  bool ClosedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// A handler that blocks until released, telling the test when it has started.
class Gate {
 public:
  Response Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    Response r;
    r.body = "released";
    return r;
  }
  void WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Counts calls and lets a test wait for a number of them.
class CallCounter {
 public:
  void Count() {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Threads of this process right now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ListenAddress address = {"127.0.0.1", 0}, std::function<void()> quiet_hook = {},
             HttpServerOptions server_options = {}) {
    RouterOptions options;
    options.out = &out_;
    options.err = &err_;
    options.debug = false;
    router_ = std::make_shared<Router>(options);
    router_->GET("/health", [](RouteContext&) {
      Response r;
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.body = "OK";
      return r;
    });
    router_->GET("/bare", [](RouteContext&) {
      Response r;
      r.status = 400;
      return r;
    });
    router_->GET("/echo/:id", [](RouteContext& c) {
      Response r;
      r.body = std::string(c.Param("id")) + "|" + c.Query("q") + "|" + c.request().remote_addr;
      return r;
    });
    router_->POST("/upload", [](RouteContext& c) {
      Response r;
      r.body = std::to_string(c.request().body.size());
      return r;
    });
    router_->GET(
        "/block", [this](RouteContext&) { return gate_.Enter(); }, HandlerKind::kMayBlock);
    // Waits until its client has gone (or 30 s), then tells the test what it saw.
    router_->GET(
        "/until-gone",
        [this](RouteContext& c) {
          const auto give_up = std::chrono::steady_clock::now() + 30s;
          bool gone = false;
          while (!(gone = c.ClientGone()) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
          }
          gone_seen_.set_value(gone);
          return Response{};
        },
        HandlerKind::kMayBlock);
    // Holds its event loop until released (no real handler may; a test uses it to keep a loop
    // from reading).
    router_->GET("/hold-loop", [this](RouteContext&) { return loop_gate_.Enter(); });
    router_->GET("/gone-inline", [](RouteContext& c) {
      Response r;
      r.body = c.ClientGone() ? "gone" : "here";
      return r;
    });
    router_->GET("/big", [this](RouteContext&) {
      Response r;
      r.body.assign(kBigBody, 'x');
      big_calls_.Count();
      return r;
    });
    for (const char* method : {"GET", "HEAD"}) {
      router_->Handle(method, "/shared", [this](RouteContext&) {
        Response r;
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        r.shared_body = shared_;
        return r;
      });
    }
    router_->GET("/boom", [](RouteContext&) -> Response { throw std::runtime_error("boom"); });
    router_->GET("/gone", [](RouteContext&) -> Response {
      throw std::system_error(EPIPE, std::generic_category(), "write");
    });
    server_ = std::make_unique<HttpServer>(address, router_, err_, server_options);
    if (quiet_hook) server_->SetQuietHook(std::move(quiet_hook));
    serving_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    Result<uint16_t> port = server_->WaitUntilListening();
    ASSERT_OK(port);
    port_ = *port;
  }

  void TearDown() override {
    gate_.Release();
    loop_gate_.Release();
    if (server_) {
      EXPECT_OK(server_->Shutdown(std::chrono::steady_clock::now() + 10s));
      if (serving_.joinable()) serving_.join();
      EXPECT_THAT(served_, HasErrorKind(ErrorKind::kServerClosed));
      EXPECT_THAT(served_, IsError(std::string("http: Server closed")));
    }
  }

  static constexpr size_t kBigBody = 8u << 20;
  const std::shared_ptr<const std::string> shared_ =
      std::make_shared<const std::string>(std::string(100000, 's') + "end");

  CaptureSink out_;
  CaptureSink err_;
  Gate gate_;
  Gate loop_gate_;
  CallCounter big_calls_;
  std::promise<bool> gone_seen_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  Start();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  std::string first = c.Request(Get("/health"));
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 2\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nDate: "));
  EXPECT_THAT(first, Not(HasSubstr("Connection: close")));
  EXPECT_THAT(first, ::testing::EndsWith("\r\n\r\nOK"));

  // Two requests in one write, answered in order on the same connection.
  c.Send(Get("/echo/a%20b?q=x+y") + Get("/bare"));
  std::string echo = c.ReadResponse();
  EXPECT_THAT(echo, ::testing::EndsWith("\r\n\r\na b|x y|127.0.0.1"));
  std::string bare = c.ReadResponse();
  EXPECT_THAT(bare, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(bare, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(bare, Not(HasSubstr("Content-Type")));

  // The access log saw every request, with the peer address.
  EXPECT_THAT(out_.Text(), HasSubstr("|       127.0.0.1 | GET      \"/echo/a b?q=x+y\"\n"));
  EXPECT_EQ(out_.Writes().size(), 3u);
}

TEST_F(HttpServerTest, ConnectionCloseAndHttp10) {
  Start();
  Client c(port_);
  std::string res = c.Request("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(res, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.ClosedByPeer());

  Client old(port_);
  EXPECT_THAT(old.Request("GET /health HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(HttpServerTest, HeadGetsHeadersOnly) {
  Start();
  Client c(port_);
  std::string head = c.Request("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 18\r\n"));
  // No body bytes came: the next answer starts right away.
  EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpServerTest, SharedBodyGoesOutWholeAndHeadGetsItsLength) {
  Start();
  Client c(port_);
  for (int round = 0; round < 2; ++round) {
    const std::string res = c.Request(Get("/shared"));
    EXPECT_THAT(res, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(res, HasSubstr("Content-Length: 100003\r\n"));
    EXPECT_THAT(res, ::testing::EndsWith("\r\n\r\n" + *shared_));
  }
  const std::string head = c.Request("HEAD /shared HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_THAT(head, HasSubstr("Content-Length: 100003\r\n"));
  EXPECT_THAT(c.Request(Get("/health")), ::testing::EndsWith("\r\n\r\nOK"));
}

// Once quiet after serving, the server runs the hook; it serves on as before, on kept
// connections and new ones.
TEST_F(HttpServerTest, QuietServerRunsItsHookAndServesOn) {
  CallCounter quiet;
  HttpServerOptions options;
  options.quiet_after = 20ms;
  Start(
      {"127.0.0.1", 0}, [&quiet] { quiet.Count(); }, options);
  Client kept(port_);
  ASSERT_THAT(kept.Request(Get("/health")), ::testing::EndsWith("OK"));
  quiet.WaitFor(1);
  EXPECT_THAT(kept.Request(Get("/echo/a?q=b")), ::testing::EndsWith("\r\n\r\na|b|127.0.0.1"));
  Client fresh(port_);
  EXPECT_THAT(fresh.Request(Get("/shared")), ::testing::EndsWith(*shared_));
  quiet.WaitFor(2);  // served again, quiet again
  EXPECT_THAT(kept.Request(Get("/health")), ::testing::EndsWith("OK"));
}

TEST_F(HttpServerTest, NotFoundAndRedirectOverTheWire) {
  Start();
  Client c(port_);
  std::string missing = c.Request(Get("/nothing"));
  EXPECT_THAT(missing, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(missing, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(missing, ::testing::EndsWith("\r\n\r\n404 page not found"));
  std::string moved = c.Request(Get("/health/?a=1"));
  EXPECT_THAT(moved, StartsWith("HTTP/1.1 301 Moved Permanently\r\n"));
  EXPECT_THAT(moved, HasSubstr("Location: /health?a=1\r\n"));
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
  Start();
  {
    Client c(port_);
    EXPECT_THAT(c.Request(Get("/echo/%zz")), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    Client c(port_);
    EXPECT_THAT(c.Request("NOT A REQUEST\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  }
  // Neither reached the router.
  EXPECT_THAT(out_.Writes(), IsEmpty());
}

TEST_F(HttpServerTest, HeaderLimitIsOneMebibyte) {
  Start();
  {
    Client c(port_);
    std::string big =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) - 1024, 'a') +
        "\r\n\r\n";
    EXPECT_THAT(c.Request(big), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  {
    Client c(port_);
    std::string too_big =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    EXPECT_THAT(c.Request(too_big), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

// A header field beyond what the response serializer takes fails the answer, not the process.
TEST_F(HttpServerTest, OversizedResponseFieldGives500) {
  Start();
  Client c(port_);
  std::string res = c.Request(Get("/echo/" + std::string(70000, 'a') + "/"));
  EXPECT_THAT(res, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpServerTest, BodyLimit) {
  Start();
  {
    Client c(port_);
    std::string body(1000, 'b');
    EXPECT_THAT(
        c.Request("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body),
        ::testing::EndsWith("\r\n\r\n1000"));
  }
  {
    Client c(port_);
    std::string body((1 << 20) + 1, 'b');
    EXPECT_THAT(c.Request("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body),
                StartsWith("HTTP/1.1 413 "));
  }
}

// A client that waits for "100 Continue" before sending its body gets it; HTTP/1.0 clients and
// requests without a body get no interim answer.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start();
  {
    Client c(port_);
    c.ReceiveTimeout(5s);  // only a failing server makes the test wait this long
    EXPECT_EQ(c.Request("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                        "Expect: 100-Continue\r\n\r\n"),
              "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_THAT(c.Request("hello"), ::testing::EndsWith("\r\n\r\n5"));
    EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  for (const char* request :
       {"POST /upload HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"}) {
    Client c(port_);
    c.ReceiveTimeout(5s);
    std::string res = c.Request(request);
    EXPECT_THAT(res, StartsWith("HTTP/1.")) << request;
    EXPECT_THAT(res, Not(HasSubstr("100 Continue"))) << request;
    EXPECT_THAT(res, HasSubstr(" 200 OK\r\n")) << request;
  }
}

TEST_F(HttpServerTest, ThrowingHandlerAnswers500AndServingGoesOn) {
  Start();
  Client c(port_);
  std::string res =
      c.Request("GET /boom HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer hunter2\r\n\r\n");
  EXPECT_THAT(res, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(res, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(res, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(err_.Text(), HasSubstr("boom"));
  EXPECT_THAT(err_.Text(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(out_.Text(), HasSubstr("| 500 |"));
}

TEST_F(HttpServerTest, BrokenConnectionInHandlerSendsNothing) {
  Start();
  Client c(port_);
  c.Send(Get("/gone"));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_THAT(err_.Text(), HasSubstr("write: Broken pipe"));
}

// One event loop only: a handler that may block runs beside it, not on it.
TEST_F(HttpServerTest, BlockedHandlerDoesNotHoldUpOtherConnections) {
  HttpServerOptions options;
  options.threads = 1;
  Start({"127.0.0.1", 0}, {}, options);
  Client slow(port_);
  slow.Send(Get("/block"));
  gate_.WaitEntered();
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 40; ++i) {
    others.push_back(std::make_unique<Client>(port_));
    others.back()->Send(Get("/health"));
  }
  for (auto& o : others) EXPECT_THAT(o->ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  gate_.Release();
  EXPECT_THAT(slow.ReadResponse(), ::testing::EndsWith("released"));
}

// A handler that waits learns when its client hangs up; one on the loop is never told.
TEST_F(HttpServerTest, WaitingHandlerLearnsThatItsClientHasGone) {
  Start();
  std::future<bool> seen = gone_seen_.get_future();
  {
    Client c(port_);
    c.Send(Get("/until-gone"));
    // Still connected: the handler keeps waiting (nothing comes back meanwhile).
    EXPECT_EQ(seen.wait_for(50ms), std::future_status::timeout);
  }
  EXPECT_TRUE(seen.get());
  Client c(port_);
  EXPECT_THAT(c.Request(Get("/gone-inline")), ::testing::EndsWith("\r\n\r\nhere"));
}

TEST_F(HttpServerTest, DualStackUnwrapsIpv4MappedPeers) {
  Start({"", 0});
  Client c(port_);
  ASSERT_TRUE(c.connected());
  EXPECT_THAT(c.Request(Get("/echo/1")), ::testing::EndsWith("\r\n\r\n1||127.0.0.1"));
  EXPECT_THAT(out_.Text(), HasSubstr("|       127.0.0.1 | GET "));
  EXPECT_THAT(out_.Text(), Not(HasSubstr("::ffff:")));

  // Where the machine has IPv6, the same socket takes IPv6 clients.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port_);
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  std::string req = Get("/echo/2");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("|::1") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n2||::1"));
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start();
  Client c(port_);
  EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The kept-alive connection is idle: a short deadline is enough.
  EXPECT_OK(server_->Shutdown(std::chrono::steady_clock::now() + 2s));
  EXPECT_TRUE(c.ClosedByPeer());
  serving_.join();
  EXPECT_THAT(served_, HasErrorKind(ErrorKind::kServerClosed));
  // No longer listening.
  EXPECT_FALSE(Client(port_).connected());
}

TEST_F(HttpServerTest, ShutdownPastTheDeadlineLeavesBusyRequestsRunning) {
  Start();
  Client busy(port_);
  busy.Send(Get("/block"));
  gate_.WaitEntered();
  Status s = server_->Shutdown(std::chrono::steady_clock::now() + 50ms);
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(s, IsError(std::string("context deadline exceeded")));
  serving_.join();
  EXPECT_FALSE(Client(port_).connected());
  // The request still completes, then the connection closes.
  gate_.Release();
  std::string res = busy.ReadResponse();
  EXPECT_THAT(res, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(res, ::testing::EndsWith("released"));
  EXPECT_TRUE(busy.ClosedByPeer());
}

TEST_F(HttpServerTest, ShutdownWaitsForRequestsInProgress) {
  Start();
  Client busy(port_);
  busy.Send(Get("/block"));
  gate_.WaitEntered();
  Status s = Error("not run");
  std::thread stopper([&] { s = server_->Shutdown(std::chrono::steady_clock::now() + 60s); });
  gate_.Release();
  stopper.join();
  EXPECT_OK(s);
  EXPECT_THAT(busy.ReadResponse(), ::testing::EndsWith("released"));
}

// More handlers blocked at once than there are event-loop threads: the workers run every one
// of them and the loops answer other connections meanwhile.
TEST_F(HttpServerTest, MoreBlockedHandlersThanThreadsStillLeaveRoomForOthers) {
  HttpServerOptions options;
  options.threads = 2;
  options.blocking_threads = 6;
  Start({"127.0.0.1", 0}, {}, options);
  const int blocked_count = 6;
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < blocked_count; ++i) {
    blocked.push_back(std::make_unique<Client>(port_));
    blocked.back()->Send(Get("/block"));
  }
  gate_.WaitEntered(blocked_count);  // all of them are inside the handler at the same time
  for (int i = 0; i < 20; ++i) {
    Client c(port_);
    EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  gate_.Release();
  for (auto& b : blocked) EXPECT_THAT(b->ReadResponse(), ::testing::EndsWith("released"));
}

// The stop with two requests in progress and several idle keep-alive connections: the idle
// ones close at once, nothing new is accepted, the busy ones get their answers (with
// "Connection: close") and only then does Shutdown return.
TEST_F(HttpServerTest, StopClosesIdleConnectionsAndWaitsForBusyOnes) {
  Start();
  Client busy1(port_), busy2(port_);
  busy1.Send(Get("/block"));
  busy2.Send(Get("/block"));
  gate_.WaitEntered(2);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    EXPECT_THAT(idle.back()->Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  std::atomic<bool> returned{false};
  Status s = Error("not run");
  std::thread stopper([&] {
    s = server_->Shutdown(std::chrono::steady_clock::now() + 60s);
    returned = true;
  });
  for (auto& c : idle) {
    c->ReceiveTimeout(30s);  // only a failing server makes the test wait this long
    EXPECT_TRUE(c->ClosedByPeer());
  }
  serving_.join();
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_FALSE(returned);  // both requests are still in progress
  gate_.Release();
  for (Client* c : {&busy1, &busy2}) {
    std::string res = c->ReadResponse();
    EXPECT_THAT(res, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(res, ::testing::EndsWith("released"));
    EXPECT_TRUE(c->ClosedByPeer());
  }
  stopper.join();
  EXPECT_OK(s);
}

// Clients that ask for a large answer and never read it: each holds its connection and its
// unsent bytes, but no thread, and everyone else is still served.
TEST_F(HttpServerTest, ClientsThatStopReadingHoldNoThread) {
  Start();
  for (int i = 0; i < 4; ++i)
    EXPECT_THAT(Client(port_).Request(Get("/health")), StartsWith("HTTP/1.1 200"));
  const size_t threads_before = ThreadCount();
  const int stalled_count = static_cast<int>(UsableCpuCount()) + 2;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, "127.0.0.1", 4096));
    stalled.back()->Send(Get("/big"));
  }
  big_calls_.WaitFor(stalled_count);
  for (int i = 0; i < 10; ++i) {
    Client c(port_);
    EXPECT_THAT(c.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  // A thread per connection would add stalled_count threads.
  EXPECT_LT(ThreadCount(), threads_before + static_cast<size_t>(stalled_count) / 2);
  // Their answers are under way.
  EXPECT_EQ(stalled.front()->Peek(17), "HTTP/1.1 200 OK\r\n");
}

// At the connection cap a new client is served by closing the connection that has waited
// longest for its next request; a connection with a request in progress is never closed.
TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  constexpr size_t kCap = 6;
  HttpServerOptions options;
  options.max_connections = kCap;
  Start({"127.0.0.1", 0}, {}, options);
  Client busy(port_);
  busy.Send(Get("/block"));
  gate_.WaitEntered();
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < 3 * kCap; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_THAT(idle.back()->Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
  idle[0]->ReceiveTimeout(30s);  // only a failing server makes the test wait this long
  idle[1]->ReceiveTimeout(30s);
  EXPECT_TRUE(idle[0]->ClosedByPeer());
  EXPECT_TRUE(idle[1]->ClosedByPeer());
  EXPECT_THAT(idle.back()->Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  gate_.Release();
  EXPECT_THAT(busy.ReadResponse(), ::testing::EndsWith("released"));
}

// At the cap, an idle connection whose next request has arrived but not yet been read (its
// loop is busy) is not the one ended to make room: the next idle one is, and the request is
// answered.
TEST_F(HttpServerTest, AtTheCapAConnectionWhoseRequestHasArrivedIsNotEnded) {
  HttpServerOptions options;
  options.threads = 1;
  options.max_connections = 3;
  Start({"127.0.0.1", 0}, {}, options);
  Client oldest(port_), newer(port_), holder(port_);
  ASSERT_THAT(oldest.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_THAT(newer.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
  holder.Send(Get("/hold-loop"));
  loop_gate_.WaitEntered();
  // The loop cannot read it now: the request waits in the socket, the connection looks idle.
  oldest.Send(Get("/echo/kept"));
  Client arriving(port_);     // past the cap: one idle connection must make room
  newer.ReceiveTimeout(30s);  // only a failing server makes the test wait this long
  EXPECT_TRUE(newer.ClosedByPeer());
  loop_gate_.Release();
  EXPECT_THAT(holder.ReadResponse(), ::testing::EndsWith("released"));
  oldest.ReceiveTimeout(30s);
  EXPECT_THAT(oldest.ReadResponse(), ::testing::EndsWith("\r\n\r\nkept||127.0.0.1"));
  EXPECT_THAT(arriving.Request(Get("/health")), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// With every connection at the cap busy, a new client waits in the listen queue: the server
// goes on listening and serves it once a request has finished.
TEST_F(HttpServerTest, AtTheCapWithEveryConnectionBusyANewClientWaitsItsTurn) {
  constexpr size_t kCap = 6;
  HttpServerOptions options;
  options.max_connections = kCap;
  options.blocking_threads = kCap;
  Start({"127.0.0.1", 0}, {}, options);
  std::vector<std::unique_ptr<Client>> busy;
  for (size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    busy.back()->Send(Get("/block"));
  }
  gate_.WaitEntered(static_cast<int>(kCap));
  Client waiting(port_);
  ASSERT_TRUE(waiting.connected());
  waiting.Send(Get("/health"));
  gate_.Release();
  for (auto& client : busy) EXPECT_THAT(client->ReadResponse(), ::testing::EndsWith("released"));
  EXPECT_THAT(waiting.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

std::shared_ptr<Router> QuietRouter() {
  static CaptureSink sink;
  RouterOptions options;
  options.out = &sink;
  options.err = &sink;
  options.debug = false;
  return std::make_shared<Router>(options);
}

TEST(HttpServerLifecycleTest, ShutdownBeforeListenFindsNothing) {
  auto router = QuietRouter();
  HttpServer server(ListenAddress{"127.0.0.1", 0}, router);
  EXPECT_OK(server.Shutdown(std::chrono::steady_clock::now()));
  Status s = server.ListenAndServe();
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kServerClosed));
  EXPECT_THAT(server.WaitUntilListening(), HasErrorKind(ErrorKind::kServerClosed));
}

// Shutdown at any moment of ListenAndServe's start ends it: none of these runs may hang.
TEST(HttpServerLifecycleTest, ShutdownRacingListenAlwaysEndsServing) {
  auto router = QuietRouter();
  for (int i = 0; i < 200; ++i) {
    HttpServer server(ListenAddress{"127.0.0.1", 0}, router);
    Status served;
    std::thread serving([&] { served = server.ListenAndServe(); });
    if (i % 2 == 0) std::this_thread::yield();
    EXPECT_OK(server.Shutdown(std::chrono::steady_clock::now() + 10s));
    serving.join();
    EXPECT_THAT(served, HasErrorKind(ErrorKind::kServerClosed));
  }
}

TEST(HttpServerLifecycleTest, PortInUseNamesTheFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto router = QuietRouter();
  HttpServer server(ListenAddress{"127.0.0.1", ntohs(addr.sin_port)}, router);
  Status s = server.ListenAndServe();
  EXPECT_THAT(s, IsError("listen tcp " + address + ": bind: address already in use"));
  EXPECT_THAT(s, Not(HasErrorKind(ErrorKind::kServerClosed)));
  EXPECT_THAT(server.WaitUntilListening(), IsError(HasSubstr("address already in use")));
  // Nothing to shut down.
  EXPECT_OK(server.Shutdown(std::chrono::steady_clock::now()));
  ::close(fd);
}

// A host name is looked up (localhost: from the hosts file); the port picked for port 0 is
// told before the first connection is accepted, and is the one Port() gives.
TEST(HttpServerLifecycleTest, HostNameIsLookedUpAndThePickedPortTold) {
  auto router = QuietRouter();
  HttpServer server(ListenAddress{"localhost", 0}, router);
  std::promise<uint16_t> told;
  Status served;
  std::thread serving(
      [&] { served = server.ListenAndServe([&](uint16_t port) { told.set_value(port); }); });
  const uint16_t port = told.get_future().get();
  EXPECT_NE(port, 0);
  Result<uint16_t> listening = server.WaitUntilListening();
  EXPECT_TRUE(listening.ok() && *listening == port);
  EXPECT_EQ(server.Port(), port);
  EXPECT_OK(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  serving.join();
  EXPECT_THAT(served, HasErrorKind(ErrorKind::kServerClosed));
}

}  // namespace
}  // namespace trevolo
