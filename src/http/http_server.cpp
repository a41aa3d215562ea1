#include "http/http_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/internal/connection_cap.h"
#include "http/internal/io_lanes.h"
#include "http/internal/shared_bodies.h"
#include "http/internal/slab_pool.h"
#include "http/internal/worker_pool.h"
#include "http/recovery.h"
#include "http/request_parser.h"
#include "util/ascii.h"

namespace trevolo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = size_t{16} * 1024;
constexpr size_t kDrainChunk = 4096;  // what a refused client still sends is read into this
// Buffers that grew past this for one big request or answer are given back afterwards.
constexpr size_t kKeepBufferBytes = size_t{64} * 1024;

// "Mon, 21 Dec 2026 09:00:00 GMT", independent of the locale; formatted once a second per
// thread.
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
    text[0] = AsciiLower(text[0]);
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

bool IsBrokenPipe(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

// The answer on the wire for res. Throws std::length_error for a header field beyond what the
// serializer takes (64 KiB).
void BuildResponse(Response& res, unsigned version, bool keep_alive, bool head_only,
                   http::response<http::string_body>& out) {
  out.version(version == 10 ? 10 : 11);
  out.result(res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u);
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.set(http::field::date, HttpDate(std::time(nullptr)));
  const size_t body_size = res.shared_body ? res.shared_body->size() : res.body.size();
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if ((head_only || res.shared_body) && body_size > 0) out.content_length(body_size);
}

// The status line and header fields of out exactly as Beast's serializer writes them.
std::string SerializeHeader(http::response<http::string_body>& out) {
  std::string head;
  http::response_serializer<http::string_body> sr(out);
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return head;
}

// A plain-text answer of the server itself (not the router), after which the connection ends.
std::string ErrorAnswer(unsigned status, std::string_view text) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(status);
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  out.body() = std::to_string(status) + " " + std::string(text);
  out.prepare_payload();
  return SerializeHeader(out) + out.body();
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

void ReleaseIfBig(std::string& s) {
  if (s.capacity() > kKeepBufferBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

// Named, not anonymous: HttpServer::State holds these.
namespace engine {

class HttpConnection;

// The connections of one lane that wait for their next request, longest-waiting first, and the
// count of those with a request in progress.
struct LaneBook {
  std::mutex mu;
  HttpConnection* idle_head = nullptr;  // guarded by mu; oldest first
  HttpConnection* idle_tail = nullptr;  // guarded by mu
  size_t busy = 0;                      // guarded by mu
};

}  // namespace engine

using engine::HttpConnection;
using engine::LaneBook;

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(std::string addr, std::shared_ptr<Router> r, LineSink& e, HttpServerOptions o)
      : address(std::move(addr)), router(std::move(r)), err(e), options(o) {}

  const std::string address;             // constant after construction
  const std::shared_ptr<Router> router;  // constant after construction
  LineSink& err;
  const HttpServerOptions options;
  std::function<void()> quiet_hook;  // set before ListenAndServe(), constant afterwards

  // The serving thread's loop: the listening socket only. Declared before the acceptor.
  asio::io_context accept_ioc;
  std::optional<tcp::acceptor> acceptor;           // used inside accept_ioc only
  std::optional<asio::steady_timer> accept_retry;  // likewise
  std::chrono::milliseconds retry_delay{0};        // likewise
  size_t next_lane = 0;                            // likewise
  std::atomic<bool> accept_paused{false};          // written inside accept_ioc; read by connections
  // Keeps accept_ioc running while accepting waits for room (nothing is pending then); used
  // inside accept_ioc only.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accept_work;

  // Falling quiet: answers counts every answer made; the timer (inside accept_ioc) runs while
  // quiet_watch is up, and fires quiet_after after the last answer it saw.
  std::atomic<uint64_t> answers{0};
  std::atomic<bool> quiet_watch{false};
  std::optional<asio::steady_timer> quiet_timer;  // used inside accept_ioc only
  uint64_t quiet_seen = 0;                        // likewise

  // Set once before listening is announced (under mu), constant afterwards; the lanes and the
  // workers are taken down by ~HttpServer.
  std::unique_ptr<IoLanes> lanes;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::unique_ptr<LaneBook>> books;  // one per lane
  size_t cap = 0;                                // most connections open at once

  std::shared_ptr<SlabPool> connection_slabs;  // where the connections live; set with lanes
  SharedBodies bodies;                         // large answers being written
  std::atomic<size_t> open{0};                 // connections accepted and not yet closed
  std::atomic<size_t> evicted{0};              // of those, told to end and not yet closed
  std::atomic<bool> shutting_down{false};

  std::mutex mu;               // taken before any LaneBook::mu, never after
  std::condition_variable cv;  // listening started or failed; busy dropped while shutting down
  bool started = false;        // guarded by mu: ListenAndServe() was called
  bool listen_done = false;    // guarded by mu: listening, or the listen failed
  std::optional<Error> listen_error;  // guarded by mu
  std::atomic<uint16_t> port{0};

  void FinishListen(std::optional<Error> error, uint16_t bound_port) {
    std::lock_guard lock(mu);
    listen_done = true;
    listen_error = std::move(error);
    port = bound_port;
    cv.notify_all();
  }

  size_t BusyTotal() {
    size_t total = 0;
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      total += book->busy;
    }
    return total;
  }

  // Open connections not told to end.
  size_t KeptOpen() const {
    const size_t all = open.load();  // first: a close takes itself out of evicted before open
    const size_t ending = evicted.load();
    return all > ending ? all - ending : 0;
  }

  bool AnyIdle() {
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      if (book->idle_head != nullptr) return true;
    }
    return false;
  }

  // Called by a connection after it left the busy state or closed.
  void ConnectionFreed() {
    if (shutting_down) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
    if (accept_paused && !shutting_down) {
      // A weak reference: a post that comes after serving ended must not keep the state alive.
      asio::post(accept_ioc, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ResumeAccept();
      });
    }
  }

  // Called on a lane after each answer is made.
  void NoteAnswer() {
    answers.fetch_add(1, std::memory_order_relaxed);
    if (quiet_watch.load(std::memory_order_relaxed) || quiet_watch.exchange(true)) return;
    asio::post(accept_ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->WatchForQuiet();
    });
  }

  void EvictLongestIdle();
  void Accept();
  void ResumeAccept();
  void WatchForQuiet();
  void OnQuietTimer();
  void StopAccepting() {
    error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (accept_retry) accept_retry->cancel();
    if (quiet_timer) quiet_timer->cancel();
    accept_work.reset();
  }
};

using State = HttpServer::State;

namespace engine {

// One client connection. Lives on one lane; only its own completion handlers touch it, one at
// a time (a connection has one operation pending, two while it lingers before closing). Other
// threads only shut its socket down (::shutdown, which wakes the pending read) and do so under
// its lane's book lock, and only before closed is set.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public ConnectionProbe {
 public:
  HttpConnection(std::shared_ptr<State> state, size_t lane, tcp::socket socket)
      : state_(std::move(state)),
        book_(*state_->books[lane]),
        lane_(state_->lanes->context(lane)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()) {}

  // On a worker thread while a handler of this connection's request runs there; the socket
  // stays open all that time (nothing else touches a busy connection's socket).
  bool ClientGone() const override {
    pollfd p{};
    p.fd = fd_;
    p.events = POLLRDHUP;
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);  // for the read after AwaitRequest()'s wait
    peer_ = PeerAddress(socket_);
    {
      std::lock_guard lock(book_.mu);
      if (!state_->shutting_down) {
        PushIdleLocked();
        registered_ = true;
      }
    }
    if (!registered_) return Close();
    AwaitRequest();
  }

  // Under the book lock, by other threads: end the connection while it waits for a request.
  void ShutDownIdleLocked() {
    if (closed_ || !in_idle_) return;
    closing_ = true;
    ++state_->evicted;
    UnlinkIdleLocked();
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  // Under the book lock, by other threads, while idle: bytes of a request wait to be read (a
  // request in progress, even if its connection is still counted idle).
  bool RequestArrivingLocked() {
    if (closed_) return false;
    int pending = 0;
    return ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
  }

  SteadyClock::time_point idle_since() const { return idle_since_; }

  HttpConnection* idle_prev = nullptr;  // guarded by the book lock
  HttpConnection* idle_next = nullptr;  // guarded by the book lock

 private:
  // Waits for the next request without a read buffer: an idle connection holds its socket and
  // this object, nothing more.
  void AwaitRequest() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const error_code& ec) {
    if (ec) return Close();
    error_code read_ec;
    const size_t n = socket_.read_some(buffer_.prepare(kReadChunk), read_ec);
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
      return AwaitRequest();  // woken without data after all
    }
    OnRead(read_ec, n);
  }

  void ReadMore() {
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (ec) {
      // End of stream or a failure: before a request it simply ends the connection, within
      // one it cuts the request short; either way the connection closes without an answer.
      return Close();
    }
    buffer_.commit(n);
    if (!busy_ && !BecomeBusy()) return Close();
    Parse();
  }

  // Feeds what is buffered to the reader and acts on what it decided.
  void Parse() {
    if (!reader_) reader_.emplace();
    const auto data = buffer_.data();
    const size_t used =
        reader_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(used);
    if (reader_->TakeContinueWanted()) {
      // Without it such a client waits before sending the body, and nothing here times out.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (ec) return self->Close();
                          self->Parse();
                        });
      return;
    }
    if (!reader_->Done()) return ReadMore();
    RequestReading reading = reader_->Take();
    reader_.reset();  // the next request starts from a fresh parser, made when it arrives
    // Nothing of a next request yet: the read buffer is not held while the answer is made and
    // written (to a slow reader that can take long).
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    switch (reading.outcome) {
      case RequestReading::kClosed:
        return Close();
      case RequestReading::kRefused:
        return Refuse(reading.refusal_status);
      case RequestReading::kRequest:
        return Serve(std::move(reading));
    }
  }

  void Serve(RequestReading reading) {
    request_ = std::move(reading.request);
    request_.remote_addr = peer_;
    request_.received = SteadyClock::now();
    version_ = reading.version;
    wants_keep_alive_ = reading.keep_alive;
    if (!state_->router->MayBlock(request_)) return Answer(state_->router->Serve(request_));

    // On a worker; the answer comes back to this lane, which the guard keeps running until
    // then. Meanwhile nothing on the lane touches this connection: it has no operation pending.
    request_.connection = this;
    state_->workers->Post([self = shared_from_this(), work = asio::make_work_guard(lane_)] {
      Response res = self->state_->router->Serve(self->request_);
      asio::post(self->lane_, [self, res = std::move(res)]() mutable {
        self->request_.connection = nullptr;
        self->Answer(std::move(res));
      });
    });
  }

  void Answer(Response res) {
    state_->NoteAnswer();
    if (res.close_without_answer) return Close();

    keep_alive_ = wants_keep_alive_ && !state_->shutting_down;
    const bool head_only = request_.method == "HEAD";
    http::response<http::string_body> out;
    try {
      BuildResponse(res, version_, keep_alive_, head_only, out);
      head_ = SerializeHeader(out);
    } catch (const std::length_error&) {
      Response failed;
      failed.status = 500;
      res.shared_body.reset();
      out = {};
      BuildResponse(failed, version_, keep_alive_, head_only, out);
      head_ = SerializeHeader(out);
    }
    if (!head_only && res.shared_body) {
      shared_body_ = std::move(res.shared_body);
    } else if (!head_only && !out.body().empty()) {
      if (out.body().size() < SharedBodies::kMinShared) {
        body_ = std::move(out.body());
      } else {
        shared_body_ = state_->bodies.Share(std::move(out.body()));
      }
    }
    const std::string_view body = shared_body_ ? std::string_view(*shared_body_) : body_;
    const std::array<asio::const_buffer, 2> wire{asio::buffer(head_),
                                                 asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, wire, [self = shared_from_this()](const error_code& ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(const error_code& ec) {
    if (ec) {
      if (IsBrokenPipe(ec)) {
        state_->err.Write(FormatBrokenConnectionReport(request_, "write: " + ErrorText(ec)));
      }
      return Close();
    }
    ReleaseIfBig(head_);
    ReleaseIfBig(body_);
    shared_body_.reset();
    request_ = Request();
    if (!keep_alive_ || state_->shutting_down) return Close();
    if (buffer_.capacity() > kKeepBufferBytes && buffer_.size() < kKeepBufferBytes) {
      buffer_.shrink_to_fit();
    }
    if (buffer_.size() > 0) return Parse();  // the next request came along already
    BecomeIdle();
    AwaitRequest();
  }

  // The server's own refusal, then the close. What the client still sends is read and dropped
  // (at most 8 MiB, at most half a second) before the socket closes, so that the close does not
  // reset the connection before the client has read the answer.
  void Refuse(int status) {
    head_ = ErrorAnswer(static_cast<unsigned>(status), ReasonFor(status));
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (ec) return self->Close();
                        error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Linger();
                      });
  }

  void Linger() {
    linger_timer_.emplace(socket_.get_executor());
    linger_timer_->expires_after(std::chrono::milliseconds(500));
    linger_timer_->async_wait([self = shared_from_this()](const error_code&) {
      std::lock_guard lock(self->book_.mu);
      if (!self->closed_) ::shutdown(self->socket_.native_handle(), SHUT_RDWR);
    });
    ReleaseIfBig(head_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    Drain();
  }

  void Drain() {
    if (drain_ == nullptr) drain_ = std::make_unique<char[]>(kDrainChunk);
    socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= (8u << 20)) {
                                if (self->linger_timer_) self->linger_timer_->cancel();
                                return self->Close();
                              }
                              self->Drain();
                            });
  }

  // From waiting to a request in progress; false when the connection is to end instead.
  bool BecomeBusy() {
    std::lock_guard lock(book_.mu);
    if (closing_ || state_->shutting_down) return false;
    if (in_idle_) UnlinkIdleLocked();
    busy_ = true;
    ++book_.busy;
    return true;
  }

  void BecomeIdle() {
    {
      std::lock_guard lock(book_.mu);
      if (busy_) {
        busy_ = false;
        --book_.busy;
      }
      PushIdleLocked();
    }
    state_->ConnectionFreed();
  }

  void Close() {
    bool told_to_end = false;
    {
      std::lock_guard lock(book_.mu);
      if (closed_) return;
      closed_ = true;
      told_to_end = closing_;
      if (in_idle_) UnlinkIdleLocked();
      if (busy_) {
        busy_ = false;
        --book_.busy;
      }
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    if (told_to_end) --state_->evicted;
    --state_->open;
    state_->ConnectionFreed();
  }

  void PushIdleLocked() {
    idle_since_ = SteadyClock::now();
    idle_prev = book_.idle_tail;
    idle_next = nullptr;
    if (book_.idle_tail != nullptr) {
      book_.idle_tail->idle_next = this;
    } else {
      book_.idle_head = this;
    }
    book_.idle_tail = this;
    in_idle_ = true;
  }

  void UnlinkIdleLocked() {
    if (idle_prev != nullptr) {
      idle_prev->idle_next = idle_next;
    } else {
      book_.idle_head = idle_next;
    }
    if (idle_next != nullptr) {
      idle_next->idle_prev = idle_prev;
    } else {
      book_.idle_tail = idle_prev;
    }
    idle_prev = idle_next = nullptr;
    in_idle_ = false;
  }

  const std::shared_ptr<State> state_;
  LaneBook& book_;
  asio::io_context& lane_;
  tcp::socket socket_;
  const int fd_;  // socket_'s descriptor, for ClientGone()
  std::string peer_;
  beast::flat_buffer buffer_;            // received, not yet parsed
  std::optional<RequestReader> reader_;  // while a request is being read
  Request request_;                      // the request being answered (for the broken-pipe report)
  std::string head_;                     // the answer being written: status line and fields
  std::string body_;                     // and its body, when small
  std::shared_ptr<const std::string> shared_body_;  // or when large
  unsigned version_ = 11;                           // of the request being answered
  bool wants_keep_alive_ = false;                   // the request asked to keep the connection
  bool keep_alive_ = false;
  std::optional<asio::steady_timer> linger_timer_;
  std::unique_ptr<char[]> drain_;  // while lingering only
  size_t drained_ = 0;

  // Guarded by the book lock.
  bool in_idle_ = false;     // linked into the book's idle list
  bool busy_ = false;        // a request is being read, handled or answered
  bool closing_ = false;     // told to end by another thread
  bool closed_ = false;      // the socket is closed or about to be
  bool registered_ = false;  // written once in Start()
  SteadyClock::time_point idle_since_;
};

}  // namespace engine

// A connection's block: the object and what std::allocate_shared puts beside it (the counts and
// the allocator).
constexpr size_t kConnectionBlockBytes = sizeof(HttpConnection) + 64;

namespace {

// The first connection of a book's idle list (oldest first) that may be ended to make room: one
// whose next request has not begun to arrive. REQUIRES: the book's lock.
HttpConnection* FirstEndableLocked(const LaneBook& book) {
  for (HttpConnection* c = book.idle_head; c != nullptr; c = c->idle_next) {
    if (!c->RequestArrivingLocked()) return c;
  }
  return nullptr;
}

}  // namespace

// At the cap: end the connection that has waited longest for its next request.
void State::EvictLongestIdle() {
  for (size_t attempt = 0; attempt < books.size(); ++attempt) {
    LaneBook* oldest = nullptr;
    SteadyClock::time_point since = SteadyClock::time_point::max();
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      HttpConnection* c = FirstEndableLocked(*book);
      if (c != nullptr && c->idle_since() < since) {
        since = c->idle_since();
        oldest = book.get();
      }
    }
    if (oldest == nullptr) return;
    std::lock_guard lock(oldest->mu);
    if (HttpConnection* c = FirstEndableLocked(*oldest)) {
      c->ShutDownIdleLocked();
      return;
    }
  }
}

void State::Accept() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  // Descriptors: at most cap connections, and one more only while an idle one closes to make
  // room for it, so that the reserve stays for the store and the sync.
  if (KeptOpen() > cap) EvictLongestIdle();
  auto can_take_one = [&] { return open <= cap && (KeptOpen() < cap || AnyIdle()); };
  if (!can_take_one()) {
    // Wait for a close, or for a connection to finish its request (then it can be ended); new
    // clients stay in the listen queue meanwhile. The flag goes up before the second look, see
    // ConnectionFreed().
    accept_paused = true;
    if (!can_take_one()) return;
    accept_paused = false;
  }
  const size_t lane = next_lane++ % lanes->size();
  acceptor->async_accept(lanes->context(lane), [self = shared_from_this(), lane](
                                                   const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing failure: wait a little, then accept again.
      self->retry_delay = self->retry_delay.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(self->retry_delay * 2, std::chrono::milliseconds(1000));
      self->accept_retry->expires_after(self->retry_delay);
      self->accept_retry->async_wait([self](const error_code& wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    self->retry_delay = std::chrono::milliseconds(0);
    ++self->open;
    auto conn = std::allocate_shared<HttpConnection>(
        SlabAllocator<HttpConnection>(self->connection_slabs), self, lane, std::move(socket));
    asio::post(self->lanes->context(lane), [conn] { conn->Start(); });
    self->Accept();
  });
}

void State::ResumeAccept() {
  if (!accept_paused || shutting_down) return;
  accept_paused = false;
  Accept();
}

namespace {

// After a burst, freed pages stay with the allocator's arenas; hand them back to the system.
void GiveBackMemory() { ::malloc_trim(0); }

}  // namespace

void State::WatchForQuiet() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  quiet_seen = answers.load();
  quiet_timer->expires_after(options.quiet_after);
  quiet_timer->async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnQuietTimer();
  });
}

void State::OnQuietTimer() {
  if (answers.load() != quiet_seen) return WatchForQuiet();
  if (quiet_hook) quiet_hook();
  GiveBackMemory();
  quiet_watch = false;
  // An answer made since the last look that saw the flag still up is watched for here.
  if (answers.load() != quiet_seen && !quiet_watch.exchange(true)) WatchForQuiet();
}

namespace {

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

HttpServer::HttpServer(std::string address, std::shared_ptr<Router> handler, LineSink& err,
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
      tcp::resolver resolver(s.accept_ioc);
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
    s.cap = s.options.max_connections > 0 ? s.options.max_connections
                                          : ConnectionCapForThisProcess(s.lanes->size());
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
