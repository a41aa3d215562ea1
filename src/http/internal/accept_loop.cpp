// The serving thread's loop, inside State::accept_ioc: accepting connections onto the lanes
// in turn, under the connection cap (at the cap the longest-idle connection whose next request
// has not begun to arrive is ended to make room, else the one whose request is arriving most
// slowly, else the one whose answer has been stalled longest; with none, accepting waits), and
// noticing when the server falls quiet, to run the quiet hook and give memory back. Also the
// shedding of the connections that hold most bytes of requests not fully arrived.
#include "http/internal/server_state.h"

#include <malloc.h>

#include <algorithm>

#include "http/internal/http_connection.h"

namespace trevolo {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using engine::HttpConnection;
using engine::kConnectionBlockBytes;
using engine::LaneBook;
using State = HttpServer::State;

namespace {

// The first connection of a book's idle list (oldest first) that may be ended to make room: one
// whose next request has not begun to arrive, other than spare. REQUIRES: the book's lock.
HttpConnection* FirstEndableLocked(const LaneBook& book, const HttpConnection* spare) {
  for (HttpConnection* c = book.idle_head; c != nullptr; c = c->idle_next) {
    if (c != spare && !c->RequestArrivingLocked()) return c;
  }
  return nullptr;
}

// Bytes a second at which a connection's request has been arriving since its first byte.
// REQUIRES: the book's lock.
double ArrivalRateLocked(const HttpConnection& c, SteadyClock::time_point now) {
  const std::chrono::duration<double> taken = now - c.arriving_since();
  return static_cast<double>(c.received_bytes()) / std::max(taken.count(), 1e-6);
}

// The connection of a book's arriving list, other than spare, whose request comes most slowly;
// the older on a tie. REQUIRES: the book's lock.
HttpConnection* SlowestArrivingLocked(const LaneBook& book, const HttpConnection* spare,
                                      SteadyClock::time_point now, double* rate) {
  HttpConnection* slowest = nullptr;
  for (HttpConnection* c = book.arriving_head; c != nullptr; c = c->arriving_next) {
    if (c == spare) continue;
    const double r = ArrivalRateLocked(*c, now);
    if (slowest == nullptr || r < *rate) {
      slowest = c;
      *rate = r;
    }
  }
  return slowest;
}

// The connection of a book's busy list, other than spare, whose answer has moved no bytes for
// longest, if that is at least the stall limit. REQUIRES: the book's lock.
HttpConnection* StalledLocked(const LaneBook& book, const HttpConnection* spare,
                              SteadyClock::time_point now, const HttpServerOptions& options) {
  HttpConnection* stalled = nullptr;
  SteadyClock::time_point since = now - options.answer_stall_limit;
  for (HttpConnection* c = book.busy_head; c != nullptr; c = c->busy_next) {
    if (c == spare) continue;
    if (const auto at = c->WrittenAtLocked(); at && *at <= since) {
      since = *at;
      stalled = c;
    }
  }
  return stalled;
}

}  // namespace

// At the cap: end the connection that has waited longest for its next request; with none, the
// one whose request arrives most slowly (a client that sends a byte now and then holds its
// place only until someone else needs it, while a request that comes at the pace of a network
// keeps its own).
void State::EndOneToMakeRoom(const HttpConnection* spare) {
  for (size_t attempt = 0; attempt < books.size(); ++attempt) {
    LaneBook* oldest = nullptr;
    SteadyClock::time_point since = SteadyClock::time_point::max();
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      HttpConnection* c = FirstEndableLocked(*book, spare);
      if (c != nullptr && c->idle_since() < since) {
        since = c->idle_since();
        oldest = book.get();
      }
    }
    if (oldest == nullptr) break;
    std::lock_guard lock(oldest->mu);
    if (HttpConnection* c = FirstEndableLocked(*oldest, spare)) {
      c->ShutDownIdleLocked();
      return;
    }
  }
  for (size_t attempt = 0; attempt < books.size(); ++attempt) {
    const SteadyClock::time_point now = SteadyClock::now();
    LaneBook* in = nullptr;
    double slowest = 0;
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      double rate = 0;
      if (SlowestArrivingLocked(*book, spare, now, &rate) != nullptr &&
          (in == nullptr || rate < slowest)) {
        slowest = rate;
        in = book.get();
      }
    }
    if (in == nullptr) break;
    // Looked for again under the lock: that request may have arrived whole meanwhile.
    std::lock_guard lock(in->mu);
    double rate = 0;
    if (HttpConnection* c = SlowestArrivingLocked(*in, spare, now, &rate)) {
      c->ShutDownArrivingLocked();  // it leaves the arriving list
      return;
    }
  }
  // Last, an answer that a client has stopped taking; the one stalled longest.
  for (size_t attempt = 0; attempt < books.size(); ++attempt) {
    LaneBook* in = FindStalled(spare);
    if (in == nullptr) return;
    std::lock_guard lock(in->mu);
    if (HttpConnection* c = StalledLocked(*in, spare, SteadyClock::now(), options)) {
      c->ShutDownStalledLocked();
      return;
    }
  }
}

LaneBook* State::FindStalled(const HttpConnection* spare) {
  const SteadyClock::time_point now = SteadyClock::now();
  LaneBook* in = nullptr;
  SteadyClock::time_point since = SteadyClock::time_point::max();
  for (auto& book : books) {
    std::lock_guard lock(book->mu);
    if (HttpConnection* c = StalledLocked(*book, spare, now, options)) {
      if (const auto at = c->WrittenAtLocked(); at && *at < since) {
        since = *at;
        in = book.get();
      }
    }
  }
  return in;
}

bool State::AnyArriving() {
  for (auto& book : books) {
    std::lock_guard lock(book->mu);
    if (book->arriving_head != nullptr) return true;
  }
  return false;
}

void State::ShedArrivingBytes() {
  while (arriving_bytes.load() > options.arriving_bytes_limit) {
    LaneBook* in = nullptr;
    size_t most = 0;
    for (auto& book : books) {
      std::lock_guard lock(book->mu);
      for (HttpConnection* c = book->arriving_head; c != nullptr; c = c->arriving_next) {
        if (c->held_bytes() > most) {
          most = c->held_bytes();
          in = book.get();
        }
      }
    }
    if (in == nullptr) return;
    std::lock_guard lock(in->mu);
    HttpConnection* largest = nullptr;
    for (HttpConnection* c = in->arriving_head; c != nullptr; c = c->arriving_next) {
      if (largest == nullptr || c->held_bytes() > largest->held_bytes()) largest = c;
    }
    if (largest != nullptr) largest->ShutDownArrivingLocked();
  }
}

void State::Accept() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  // Descriptors: at most cap connections, and one more only while another closes to make room
  // for it, so that the reserve stays for the store and the sync. Over the cap, the newest is
  // the one that waits for room (when none could be made as it came).
  if (KeptOpen() > cap) EndOneToMakeRoom(newest);
  auto can_take_one = [&] {
    return open <= cap &&
           (KeptOpen() < cap || AnyIdle() || AnyArriving() || FindStalled(nullptr) != nullptr);
  };
  if (!can_take_one()) {
    // Wait for a close, or for a connection to finish its request or begin one (then it can be
    // ended), or for an answer to stall; new clients stay in the listen queue meanwhile. The
    // flag goes up before the second look, see NudgeAccept().
    accept_paused = true;
    if (!can_take_one()) return WatchForStalls();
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
    // Room is made before the new one joins a book: it is not the one ended.
    if (self->KeptOpen() > self->cap) self->EndOneToMakeRoom(nullptr);
    auto conn = std::allocate_shared<HttpConnection>(
        SlabAllocator<HttpConnection>(self->connection_slabs), self, lane, std::move(socket));
    self->newest = conn.get();
    asio::post(self->lanes->context(lane), [conn] { conn->Start(); });
    self->Accept();
  });
}

void State::WatchForStalls() {
  if (stall_watch_armed) return;
  if (!stall_watch) stall_watch.emplace(accept_ioc);
  stall_watch_armed = true;
  // A quarter of the limit, between 10 ms and 1 s: a stall is found at most that late.
  const auto every = std::clamp<std::chrono::milliseconds>(options.answer_stall_limit / 4,
                                                           std::chrono::milliseconds(10),
                                                           std::chrono::milliseconds(1000));
  stall_watch->expires_after(every);
  stall_watch->async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->stall_watch_armed = false;
    if (!ec) self->ResumeAccept();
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
  quiet_seen = AnswerCount();
  quiet_timer->expires_after(options.quiet_after);
  quiet_timer->async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnQuietTimer();
  });
}

void State::OnQuietTimer() {
  if (AnswerCount() != quiet_seen) return WatchForQuiet();
  if (quiet_hook) quiet_hook();
  GiveBackMemory();
  quiet_watch = false;
  // An answer made since the last look that saw the flag still up is watched for here.
  if (AnswerCount() != quiet_seen && !quiet_watch.exchange(true)) WatchForQuiet();
}

}  // namespace trevolo
