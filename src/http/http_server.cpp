// HttpServer's life: listening (the address split, the dual-stack socket), serving until the
// shutdown, the shutdown itself (stop accepting, end idle connections, wait for busy ones) and
// the destruction that takes the workers and the lanes down. The serving thread's loop is in
// internal/accept_loop.cpp, one connection's cycle in internal/http_connection.cpp.
#include "http/http_server.h"

#include <boost/asio/ip/v6_only.hpp>

#include "http/internal/http_connection.h"
#include "http/internal/server_state.h"
#include "http/internal/wire.h"

namespace trevolo {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using engine::ErrorText;
using engine::kConnectionBlockBytes;
using engine::LaneBook;
using State = HttpServer::State;

HttpServer::HttpServer(ListenAddress address, std::shared_ptr<Router> handler, LineSink& err,
                       HttpServerOptions options)
    : state_(std::make_shared<State>(std::move(address), std::move(handler), err, options)) {}

HttpServer::~HttpServer() {
  Shutdown(std::chrono::steady_clock::now()).ok();
  std::unique_ptr<IoLanes> lanes;
  {
    std::lock_guard lock(state_->mu);
    lanes = std::move(state_->lanes);
  }
  if (!lanes) return;
  // Handlers under way on the workers finish and post their answers; then every lane stops,
  // and destroying the lanes closes what is still open (their pending operations hold the
  // connections).
  state_->workers->Join();
  for (size_t i = 0; i < lanes->size(); ++i) lanes->context(i).stop();
  lanes->Join();
  lanes.reset();
}

Status HttpServer::ListenAndServe(const std::function<void(uint16_t)>& on_listening) {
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
    Error e("listen tcp " + s.address.ServerAddress() + ": " + std::string(op) +
            (op.empty() ? "" : ": ") + ErrorText(ec));
    s.FinishListen(e, 0);
    return e;
  };

  const std::string& host = s.address.host;
  error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
    dual_stack = true;
  } else {
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(s.accept_ioc);
      auto results = resolver.resolve(host, std::to_string(s.address.port), ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      addr = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(addr, 0);
  }
  endpoint.port(s.address.port);

  s.acceptor.emplace(s.accept_ioc);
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
  // Before listening is announced: whoever waits for it sees what this did.
  if (on_listening) on_listening(bound);

  s.accept_retry.emplace(s.accept_ioc);
  s.quiet_timer.emplace(s.accept_ioc);
  {
    // One step with the check: a Shutdown() from now on sees the lanes and the socket.
    std::lock_guard lock(s.mu);
    s.listen_done = true;
    if (s.shutting_down) {
      error_code ignored;
      s.acceptor->close(ignored);
      s.listen_error = closed;
      s.cv.notify_all();
      return closed;
    }
    s.lanes =
        std::make_unique<IoLanes>(s.options.threads > 0 ? s.options.threads : UsableCpuCount());
    s.workers = std::make_unique<WorkerPool>(s.options.blocking_threads);
    for (size_t i = 0; i < s.lanes->size(); ++i) s.books.push_back(std::make_unique<LaneBook>());
    s.cap = s.options.max_connections > 0 ? s.options.max_connections : SIZE_MAX;
    s.connection_slabs = std::make_shared<SlabPool>(kConnectionBlockBytes);
    s.lanes->Start();
    s.port = bound;
    s.cv.notify_all();
  }
  s.accept_work.emplace(s.accept_ioc.get_executor());
  s.Accept();
  s.accept_ioc.run();
  s.StopAccepting();  // when Shutdown() came before the first accept, nothing closed it yet
  s.port = 0;
  return closed;
}

size_t DefaultServerThreads() { return UsableCpuCount(); }

Result<uint16_t> HttpServer::WaitUntilListening() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->listen_done; });
  if (state_->listen_error) return *state_->listen_error;
  return state_->port.load();
}

uint16_t HttpServer::Port() const { return state_->port.load(); }

void HttpServer::SetQuietHook(std::function<void()> hook) { state_->quiet_hook = std::move(hook); }

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const bool first = !s.shutting_down;
  s.shutting_down = true;
  if (!s.lanes) return OkStatus();  // never listened: nothing to close
  if (first) {
    // A weak reference: when serving already ended, the post is never run and must not keep
    // the state alive.
    asio::post(s.accept_ioc, [weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) state->StopAccepting();
    });
    s.lanes->Release();
  }
  // Idle connections end now; each wakes from its read and closes on its lane.
  for (auto& book : s.books) {
    std::lock_guard book_lock(book->mu);
    while (book->idle_head != nullptr) book->idle_head->ShutDownIdleLocked();
  }
  if (!s.cv.wait_until(lock, deadline, [&] { return s.BusyTotal() == 0; })) {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  return OkStatus();
}

}  // namespace trevolo
