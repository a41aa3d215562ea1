#include "web/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "web/beast_request_parser.h"
#include "web/path_match.h"
#include "web/recovery.h"

namespace trevolo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool busy = false;  // guarded by State::mu: a request is being read, handled or answered
};

// "Mon, 21 Dec 2026 09:00:00 GMT", independent of the locale; formatted once a second per
// connection thread.
const std::string& HttpDate(std::time_t now) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (now == last) return text;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  last = now;
  text = buf;
  return text;
}

// The system's text in the lower-case style of the listen error ("address already in use").
std::string ErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PeerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// Whether an HTTP/1.1 client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const Request& request, unsigned version) {
  if (version < 11) return false;
  std::string_view value = request.Header("Expect");
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::string_view kToken = "100-continue";
  if (value.size() != kToken.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kToken[i]) return false;
  }
  return true;
}

bool IsBrokenPipe(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

}  // namespace

struct HttpServer::State {
  State(std::string addr, std::shared_ptr<Router> r, LineSink& e)
      : address(std::move(addr)), router(std::move(r)), err(e) {}

  const std::string address;             // constant after construction
  const std::shared_ptr<Router> router;  // constant after construction
  LineSink& err;

  // Declared first among the Asio objects: sockets and the acceptor must go before it.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;           // used on the serving thread (inside ioc) only
  std::optional<asio::steady_timer> accept_retry;  // likewise
  std::chrono::milliseconds retry_delay{0};        // likewise

  std::mutex mu;
  std::condition_variable cv;  // signalled when listening starts or fails, and when busy drops
  bool started = false;        // guarded by mu: ListenAndServe() was called
  bool shutting_down = false;  // guarded by mu
  bool listen_done = false;    // guarded by mu: listening, or the listen failed
  std::optional<Error> listen_error;  // guarded by mu
  std::atomic<uint16_t> port{0};
  std::unordered_set<std::shared_ptr<Connection>> connections;  // guarded by mu
  size_t busy = 0;  // guarded by mu: connections with busy set

  void FinishListen(std::optional<Error> error, uint16_t bound_port) {
    std::lock_guard lock(mu);
    listen_done = true;
    listen_error = std::move(error);
    port = bound_port;
    cv.notify_all();
  }

  // Marks the connection idle again; true when the server is shutting down.
  bool SetIdle(Connection& c) {
    std::lock_guard lock(mu);
    if (c.busy) {
      c.busy = false;
      --busy;
      cv.notify_all();
    }
    return shutting_down;
  }

  void StopAccepting() {
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
    }
    if (accept_retry) accept_retry->cancel();
  }
};

namespace {

using State = HttpServer::State;

// Writes the answer; false when it could not be written (the connection is then given up).
bool WriteResponse(State& state, Connection& conn, const Request& request,
                   http::response<http::string_body>& out, bool head_only) {
  error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> sr(out);
    http::write_header(conn.socket, sr, ec);
  } else {
    http::write(conn.socket, out, ec);
  }
  if (ec && IsBrokenPipe(ec)) {
    state.err.Write(FormatBrokenConnectionReport(request, "write: " + ErrorText(ec)));
  }
  return !ec;
}

// A plain-text answer of the server itself (not the router) after which the connection ends.
// What the client still sends is read and dropped (up to a bound) before the socket closes, so
// that the close does not reset the connection before the client has read the answer.
void WriteErrorAndClose(Connection& conn, unsigned status, std::string_view text) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(status);
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  out.body() = std::to_string(status) + " " + std::string(text);
  out.prepare_payload();
  error_code ec;
  http::write(conn.socket, out, ec);
  if (ec) return;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  // As other servers do, linger at most half a second for the rest of the request.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  size_t drained = 0;
  while (drained < (8u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{conn.socket.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(conn.socket.native_handle(), sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// The answer on the wire for res. Throws std::length_error for a header field beyond what the
// serializer takes (64 KiB).
void BuildResponse(Response& res, unsigned version, bool keep_alive, bool head_only,
                   http::response<http::string_body>& out) {
  out.version(version == 10 ? 10 : 11);
  out.result(res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u);
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.set(http::field::date, HttpDate(std::time(nullptr)));
  const size_t body_size = res.body.size();
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head_only && body_size > 0) out.content_length(body_size);
}

// Reads and answers requests on one connection until it ends.
void ServeRequests(State& state, Connection* conn) {
  error_code ec;
  conn->socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = PeerAddress(conn->socket);
  beast::flat_buffer buffer;

  while (true) {
    // Idle until the next request's first bytes arrive (unless some are buffered already).
    // Shutdown() wakes this read with end of stream.
    if (buffer.size() == 0) {
      size_t n = conn->socket.read_some(buffer.prepare(16384), ec);
      if (ec) break;
      buffer.commit(n);
    }
    {
      std::lock_guard lock(state.mu);
      if (state.shutting_down) break;
      conn->busy = true;
      ++state.busy;
    }

    BeastRequestParser parser;
    http::read_header(conn->socket, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      if (ExpectsContinue(parser.request, parser.version)) {
        // Without it such a client waits before sending the body, and nothing here times out.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code write_ec;
        asio::write(conn->socket, asio::buffer(kContinue.data(), kContinue.size()), write_ec);
        if (write_ec) break;
      }
      http::read(conn->socket, buffer, parser, ec);
    }
    if (ec == http::error::header_limit) {
      WriteErrorAndClose(*conn, 431, "Request Header Fields Too Large");
      break;
    }
    if (ec == http::error::body_limit) {
      WriteErrorAndClose(*conn, 413, "Request Entity Too Large");
      break;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == http::error::partial_message || ec == asio::error::connection_reset ||
        ec == asio::error::shut_down || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      WriteErrorAndClose(*conn, 400, "Bad Request");
      break;
    }

    Request& request = parser.request;
    if (!ParseRequestTarget(request.target, &request.path, &request.raw_query).ok()) {
      WriteErrorAndClose(*conn, 400, "Bad Request");
      break;
    }
    request.remote_addr = peer;
    const bool wants_keep_alive = parser.keep_alive();
    const unsigned version = parser.version;

    Response res = state.router->Serve(request);
    if (res.close_without_answer) break;

    bool keep_alive = wants_keep_alive;
    {
      std::lock_guard lock(state.mu);
      if (state.shutting_down) keep_alive = false;
    }
    const bool head_only = request.method == "HEAD";
    http::response<http::string_body> out;
    try {
      BuildResponse(res, version, keep_alive, head_only, out);
    } catch (const std::exception&) {
      Response failed;
      failed.status = 500;
      out = {};
      BuildResponse(failed, version, keep_alive, head_only, out);
    }
    if (!WriteResponse(state, *conn, request, out, head_only)) break;

    if (state.SetIdle(*conn) || !keep_alive) break;
  }
}

void ServeConnection(State& state, const std::shared_ptr<Connection>& conn) {
  try {
    ServeRequests(state, conn.get());
  } catch (...) {
    // Out of memory or a library failure on this connection: give up the connection only.
  }
  error_code ec;
  {
    std::lock_guard lock(state.mu);
    if (conn->busy) {
      conn->busy = false;
      --state.busy;
      state.cv.notify_all();
    }
    state.connections.erase(conn);
  }
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->socket.close(ec);
}

void StartConnection(const std::shared_ptr<State>& state, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lock(state->mu);
    if (state->shutting_down) return;  // the socket closes with conn
    state->connections.insert(conn);
  }
  try {
    std::thread([state, conn]() mutable {
      ServeConnection(*state, conn);
      conn.reset();  // the socket goes before the state that holds its io_context
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state->mu);
    state->connections.erase(conn);
  }
}

void Accept(const std::shared_ptr<State>& state) {
  state->acceptor->async_accept(state->ioc, [state](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !state->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing failure: wait a little, then accept again.
      state->retry_delay = state->retry_delay.count() == 0
                               ? std::chrono::milliseconds(5)
                               : std::min(state->retry_delay * 2, std::chrono::milliseconds(1000));
      state->accept_retry->expires_after(state->retry_delay);
      state->accept_retry->async_wait([state](const error_code& wait_ec) {
        if (!wait_ec) Accept(state);
      });
      return;
    }
    state->retry_delay = std::chrono::milliseconds(0);
    StartConnection(state, std::move(socket));
    Accept(state);
  });
}

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host->assign(h);
  port->assign(address.substr(colon + 1));
  return !port->empty();
}

}  // namespace

HttpServer::HttpServer(std::string address, std::shared_ptr<Router> handler, LineSink& err)
    : state_(std::make_shared<State>(std::move(address), std::move(handler), err)) {}

HttpServer::~HttpServer() {
  // Close what is idle; busy connections finish on their own threads, which share state_.
  Shutdown(std::chrono::steady_clock::now()).ok();
}

Status HttpServer::ListenAndServe() {
  State& s = *state_;
  const Error closed("http: Server closed", ErrorKind::kServerClosed);
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) {
      s.listen_done = true;
      s.listen_error = closed;
      s.cv.notify_all();
      return closed;
    }
    if (s.started) return Error("http: ListenAndServe called twice", ErrorKind::kInvalidArgument);
    s.started = true;
  }
  auto fail = [&](std::string_view op, const error_code& ec) {
    Error e("listen tcp " + s.address + ": " + std::string(op) + (op.empty() ? "" : ": ") +
            ErrorText(ec));
    s.FinishListen(e, 0);
    return e;
  };

  std::string host, port_text;
  if (!SplitHostPort(s.address, &host, &port_text)) {
    Error e("listen tcp " + s.address + ": address " + s.address + ": missing port in address");
    s.FinishListen(e, 0);
    return e;
  }

  error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
    dual_stack = true;
  } else {
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      addr = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(addr, 0);
  }
  {
    unsigned long port_number = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port_number > 65535) {
        port_number = 65536;
        break;
      }
      port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port_number > 65535) {
      Error e("listen tcp " + s.address + ": address " + port_text + ": invalid port");
      s.FinishListen(e, 0);
      return e;
    }
    endpoint.port(static_cast<uint16_t>(port_number));
  }

  s.acceptor.emplace(s.ioc);
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this machine: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    dual_stack = false;
    ec.clear();
    s.acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (dual_stack) s.acceptor->set_option(asio::ip::v6_only(false), ec);
  s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  const uint16_t bound = s.acceptor->local_endpoint(ec).port();

  s.accept_retry.emplace(s.ioc);
  {
    // One step with the check: a Shutdown() from now on sees the socket and closes it.
    std::lock_guard lock(s.mu);
    s.listen_done = true;
    if (s.shutting_down) {
      error_code ignored;
      s.acceptor->close(ignored);
      s.listen_error = closed;
      s.cv.notify_all();
      return closed;
    }
    s.port = bound;
    s.cv.notify_all();
  }
  Accept(state_);
  s.ioc.run();
  s.port = 0;
  return closed;
}

Result<uint16_t> HttpServer::WaitUntilListening() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->listen_done; });
  if (state_->listen_error) return *state_->listen_error;
  return state_->port.load();
}

uint16_t HttpServer::Port() const { return state_->port.load(); }

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const bool first = !s.shutting_down;
  s.shutting_down = true;
  if (first && s.listen_done && !s.listen_error) {
    std::shared_ptr<State> state = state_;
    asio::post(s.ioc, [state] { state->StopAccepting(); });
  }
  // Idle connections: wake their reading thread with end of stream, which then closes them.
  for (const auto& conn : s.connections) {
    if (!conn->busy) ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
  }
  if (!s.cv.wait_until(lock, deadline, [&] { return s.busy == 0; })) {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  return OkStatus();
}

}  // namespace trevolo
