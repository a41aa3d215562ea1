// HttpServer: plain HTTP/1.1 with keep-alive on one TCP address, every request handed to the
// router. Connections are served by a fixed set of event loops (io_lanes.h) with asynchronous
// reads and writes. A handler registered as HandlerKind::kInline runs on its connection's
// loop; one registered as HandlerKind::kMayBlock (POST /sync runs for minutes) runs on a small
// fixed pool of worker threads and its answer is posted back to the loop, so no loop ever
// waits for a handler. Open connections are capped; at the cap the longest-idle keep-alive
// connection is closed, else the one whose request is arriving at the lowest rate (bytes a
// second since its first byte), never one whose request is being handled or answered; the
// caller sets the cap. A request's head must arrive within 30 s of its first byte (else the
// connection is closed), and the bytes held for requests not fully arrived are bounded in total
// (64 MiB; past it the connections holding most are closed); no other time limits. At the cap,
// with none of those to close, a connection whose answer has taken no bytes for 30 s (its client
// stopped reading) makes room, the one still longest first. Request
// headers up to 1 MiB (larger: 431 and the connection is closed), bodies up to 1 MiB. An answer
// whose body a BodySource makes goes out piece by piece as the client takes it (body_source.h),
// in chunked transfer coding, or for HTTP/1.0 ended by the close.
//
// Threads: ListenAndServe() blocks its caller (the serving thread); Shutdown(), Port() and
// WaitUntilListening() may be called from any other thread. The loops' and the workers'
// threads are started by ListenAndServe() and joined by the destructor, which first waits for
// the handlers still running on the workers, then closes every connection still open.
// ListenAndServe() must have returned before the server is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/listen_address.h"
#include "http/router.h"
#include "util/line_sink.h"
#include "util/result.h"

namespace trevolo {

inline constexpr std::chrono::milliseconds kRequestHeadLimit{30000};
inline constexpr size_t kArrivingBytesLimit = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kAnswerStallLimit{30000};

struct HttpServerOptions {
  // Event loops, one thread each; 0: DefaultServerThreads().
  size_t threads = 0;
  // Worker threads for handlers of kind HandlerKind::kMayBlock. More such requests at once
  // than this wait their turn (their connections stay open and count as busy).
  size_t blocking_threads = 4;
  // Most client connections open at once; 0: no cap (out of descriptors, accepting waits and
  // tries again). Each connection takes one descriptor; what else the process opens is the
  // caller's to leave room for.
  size_t max_connections = 0;
  // How long without a request answered counts as quiet (see SetQuietHook).
  std::chrono::milliseconds quiet_after{1000};
  // A request's head must have arrived this long after its first byte, or the connection is
  // closed. (At the cap, a connection whose request is still arriving may be closed sooner to
  // make room, the slowest first.)
  std::chrono::milliseconds request_head_limit = kRequestHeadLimit;
  // What all connections together may hold for requests that have not fully arrived (the
  // bytes received and not yet parsed, what is parsed of them, the room kept for an announced
  // body); past it the connections holding most are closed.
  size_t arriving_bytes_limit = kArrivingBytesLimit;
  // At the cap, when no connection waits idle and none has a request arriving, one whose answer
  // has taken no bytes for this long may be closed to make room (never sooner, never below the
  // cap).
  std::chrono::milliseconds answer_stall_limit = kAnswerStallLimit;
};

// One event loop per CPU the process may run on (its affinity mask), at least 1.
size_t DefaultServerThreads();

class HttpServer {
 public:
  // address: where to listen (a host name is looked up when listening starts). err receives
  // the short report when a response cannot be written because the peer is gone.
  HttpServer(ListenAddress address, std::shared_ptr<Router> handler, LineSink& err = StderrSink(),
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket and serves until Shutdown(). on_listening, when given, runs on
  // the calling thread with the bound port once the socket listens, before any connection is
  // accepted and before WaitUntilListening() returns. Returns the listen failure ("listen tcp
  // :8888: bind: address already in use"), or after Shutdown (also when Shutdown came first) the
  // error "http: Server closed" of kind kServerClosed. Call at most once.
  Status ListenAndServe(const std::function<void(uint16_t port)>& on_listening = {});

  // Blocks until ListenAndServe() listens or has failed; gives the bound port or the failure.
  Result<uint16_t> WaitUntilListening();

  // The bound port, or 0 when not listening.
  uint16_t Port() const;

  // hook runs on the serving thread each time the server falls quiet (no request answered for
  // options.quiet_after) after having served, before the server gives its freed memory back to the
  // system: the place for handlers to drop what they keep only to be faster. It must not
  // block for long and may run while a new request is being handled. Call before
  // ListenAndServe().
  void SetQuietHook(std::function<void()> hook);

  // Stops listening at once, closes idle connections, and waits until every connection with a
  // request in progress has answered it (such connections are closed afterwards). Gives no
  // error when all finished by the deadline, else "context deadline exceeded"
  // (kDeadlineExceeded) and leaves the busy connections running. Without a listening socket it
  // finds nothing and gives no error.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the connections
};

}  // namespace trevolo
