// HttpServer::State: what the server's threads share: the serving thread's loop with the
// listening socket, the lanes, the workers, each lane's book of idle and busy connections, the
// counts the connection cap works with, and the listening and shutdown state. Each member says
// who may touch it.
//
// Internal to the HTTP server. Lock order: State::mu before any LaneBook::mu, never after.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/broken_connection_log.h"
#include "http/http_server.h"
#include "http/internal/io_lanes.h"
#include "http/internal/slab_pool.h"
#include "http/internal/worker_pool.h"
#include "http/router.h"
#include "util/line_sink.h"
#include "util/result.h"

namespace trevolo {

// Named, not anonymous: HttpServer::State holds these.
namespace engine {

class HttpConnection;

// The connections of one lane that wait for their next request, longest-waiting first, and the
// count of those with a request in progress. Each book has cache lines of its own: its lane
// writes it for every request, and no other lane should pay for that.
struct alignas(64) LaneBook {
  // Answers made on this lane; written by the lane only, read by the quiet watch.
  std::atomic<uint64_t> answers{0};
  // Where the lane reads a request that has just begun to arrive (made at the first read); used
  // by the lane's thread only.
  std::unique_ptr<char[]> read_buffer;
  std::mutex mu;
  HttpConnection* idle_head = nullptr;  // guarded by mu; oldest first
  HttpConnection* idle_tail = nullptr;  // guarded by mu
  size_t busy = 0;                      // guarded by mu
  // Those whose request is arriving (from its first byte until it is whole), oldest first.
  HttpConnection* arriving_head = nullptr;  // guarded by mu
  HttpConnection* arriving_tail = nullptr;  // guarded by mu
  // Those with a request in progress (being read, handled or answered).
  HttpConnection* busy_head = nullptr;  // guarded by mu
  HttpConnection* busy_tail = nullptr;  // guarded by mu
};

}  // namespace engine

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(ListenAddress addr, std::shared_ptr<Router> r, LineSink& e, HttpServerOptions o)
      : address(std::move(addr)), router(std::move(r)), err(e), broken_connections(e), options(o) {}

  const ListenAddress address;           // constant after construction
  const std::shared_ptr<Router> router;  // constant after construction
  LineSink& err;
  BrokenConnectionLog broken_connections;  // answers the peer went away from; thread-safe
  const HttpServerOptions options;
  std::function<void()> quiet_hook;  // set before ListenAndServe(), constant afterwards

  // The serving thread's loop: the listening socket only. Declared before the acceptor.
  boost::asio::io_context accept_ioc;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // used inside accept_ioc only
  std::optional<boost::asio::steady_timer> accept_retry;   // likewise
  // While accepting waits at the cap: looks again now and then, as an answer that stops moving
  // becomes endable without any event; likewise.
  std::optional<boost::asio::steady_timer> stall_watch;
  bool stall_watch_armed = false;            // likewise
  std::chrono::milliseconds retry_delay{0};  // likewise
  size_t next_lane = 0;                      // likewise
  // The connection accepted last, only compared, never followed (it may have closed); likewise.
  const engine::HttpConnection* newest = nullptr;
  std::atomic<bool> accept_paused{false};  // written inside accept_ioc; read by connections
  // Keeps accept_ioc running while accepting waits for room (nothing is pending then); used
  // inside accept_ioc only.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      accept_work;

  // Falling quiet: the books count every answer made; the timer (inside accept_ioc) runs while
  // quiet_watch is up, and fires quiet_after after the last answer it saw.
  std::atomic<bool> quiet_watch{false};
  std::optional<boost::asio::steady_timer> quiet_timer;  // used inside accept_ioc only
  uint64_t quiet_seen = 0;                               // likewise

  // Set once before listening is announced (under mu), constant afterwards; the lanes and the
  // workers are taken down by ~HttpServer.
  std::unique_ptr<IoLanes> lanes;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::unique_ptr<engine::LaneBook>> books;  // one per lane
  size_t cap = 0;                                        // most connections open at once

  std::shared_ptr<SlabPool> connection_slabs;  // where the connections live; set with lanes
  std::atomic<size_t> open{0};                 // connections accepted and not yet closed
  std::atomic<size_t> evicted{0};              // of those, told to end and not yet closed
  // What the connections whose request is arriving hold together (see arriving_bytes_limit).
  std::atomic<size_t> arriving_bytes{0};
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
    NudgeAccept();
  }

  // Accepting that waits for room looks again (a connection freed, or one became endable).
  void NudgeAccept() {
    if (accept_paused && !shutting_down) {
      // A weak reference: a post that comes after serving ended must not keep the state alive.
      boost::asio::post(accept_ioc, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ResumeAccept();
      });
    }
  }

  // Answers made so far, over all lanes.
  uint64_t AnswerCount() const {
    uint64_t total = 0;
    for (const auto& book : books) total += book->answers.load();
    return total;
  }

  // Called on a lane after each answer is made; book is the lane's.
  void NoteAnswer(engine::LaneBook& book) {
    // Sequentially consistent, as the watch's own steps: either this sees the watch down, or
    // the watch sees this answer (OnQuietTimer).
    book.answers.fetch_add(1);
    if (quiet_watch.load() || quiet_watch.exchange(true)) return;
    boost::asio::post(accept_ioc, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->WatchForQuiet();
    });
  }

  // The serving thread's loop (accept_loop.cpp), inside accept_ioc. spare: the connection that
  // room is made for, not to be ended.
  void EndOneToMakeRoom(const engine::HttpConnection* spare);
  // Whether some connection's request is arriving (at the cap, such a one can make room).
  bool AnyArriving();
  // The connection whose answer has moved no bytes for longest, at least answer_stall_limit,
  // other than spare, with its book (nullptr when none). Takes and leaves the books' locks.
  engine::LaneBook* FindStalled(const engine::HttpConnection* spare);
  // Past arriving_bytes_limit: closes the connections whose arriving requests hold most until
  // the rest fit. Any thread, no lock held.
  void ShedArrivingBytes();
  void Accept();
  void ResumeAccept();
  // While accepting waits at the cap, looks again a little later (see stall_watch).
  void WatchForStalls();
  void WatchForQuiet();
  void OnQuietTimer();
  void StopAccepting() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (accept_retry) accept_retry->cancel();
    if (stall_watch) stall_watch->cancel();
    if (quiet_timer) quiet_timer->cancel();
    accept_work.reset();
  }
};

}  // namespace trevolo
