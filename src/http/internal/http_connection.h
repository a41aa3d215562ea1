// HttpConnection: one client connection's cycle on its lane: wait for a request without a
// read buffer, read and parse it, hand it to the router (inline, or on a worker for a handler
// that may block), write the answer, then wait again or close. Also the server's own refusals
// (400, 413, 431) with the short linger that lets the client read them, and the connection's
// place in its lane's book (idle list, busy count), which the cap and the shutdown use.
//
// Internal to the HTTP server.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http_message.h"
#include "http/internal/handler_memory.h"
#include "http/internal/server_state.h"
#include "http/internal/streamed_body.h"
#include "http/request_parser.h"

namespace trevolo::engine {

// One client connection. Lives on one lane; only its own completion handlers touch it, one at
// a time (a connection has one operation pending, two while it lingers before closing). Other
// threads only shut its socket down (::shutdown, which wakes the pending read) and do so under
// its lane's book lock, and only before closed is set.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public ConnectionProbe {
 public:
  HttpConnection(std::shared_ptr<HttpServer::State> state, size_t lane,
                 boost::asio::ip::tcp::socket socket)
      : state_(std::move(state)),
        book_(*state_->books[lane]),
        lane_(state_->lanes->context(lane)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()) {}

  // On a worker thread while a handler of this connection's request runs there; the socket
  // stays open all that time (nothing else touches a busy connection's socket).
  bool ClientGone() const override;

  void Start();

  // Under the book lock, by other threads: end the connection while it waits for a request.
  void ShutDownIdleLocked();

  // Under the book lock, by other threads, while idle: bytes of a request wait to be read (a
  // request in progress, even if its connection is still counted idle).
  bool RequestArrivingLocked();

  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

  // Under the book lock, by other threads: end the connection while its request arrives (it
  // came too slowly, or holds too many bytes). Its bytes stop counting at once.
  void ShutDownArrivingLocked();

  // Under the book lock: while the request arrives, since when, what it holds, and how many
  // of its bytes have been received so far.
  std::chrono::steady_clock::time_point arriving_since() const { return arriving_since_; }
  size_t held_bytes() const { return held_bytes_; }
  size_t received_bytes() const { return received_bytes_; }

  // Under the book lock, by other threads: end the connection while its answer is being
  // written (its client stopped taking it). Its pending write fails and closes it.
  void ShutDownStalledLocked();

  // Under the book lock, by other threads, while busy: when the answer being written last
  // moved bytes to the socket; nullopt when no answer is being written or the connection ends.
  std::optional<std::chrono::steady_clock::time_point> WrittenAtLocked() const;

  HttpConnection* idle_prev = nullptr;      // guarded by the book lock
  HttpConnection* idle_next = nullptr;      // guarded by the book lock
  HttpConnection* arriving_prev = nullptr;  // guarded by the book lock
  HttpConnection* arriving_next = nullptr;  // guarded by the book lock
  HttpConnection* busy_prev = nullptr;      // guarded by the book lock
  HttpConnection* busy_next = nullptr;      // guarded by the book lock

 private:
  // Waits for the next request without a read buffer: an idle connection holds its socket and
  // this object, nothing more.
  void AwaitRequest();

  void OnReadable(const boost::system::error_code& ec);

  void ReadMore();

  void OnRead(const boost::system::error_code& ec, size_t n);

  // Feeds what is buffered to the reader and acts on what it decided.
  void Parse();
  // Gives bytes to the reader (made for a new request); how many it used.
  size_t PutToReader(std::string_view bytes);
  // Acts on what the reader decided after a Put.
  void AfterPut();

  // A request did not come whole with its first bytes: it joins the book's arriving list and
  // its head's clock runs.
  void BeginArriving();
  // What the arriving request holds now (and has received: read_since_begun_); past the
  // server's limit, the largest are closed.
  void NoteHeld(size_t bytes);
  // The request has arrived whole (or the connection ends): it leaves the arriving list.
  void EndArriving();
  void EndArrivingLocked();
  // The head's clock ran out for request number `request`.
  void OnHeadLimit(uint64_t request);

  void Serve(RequestReading reading);

  void Answer(Response res);

  void OnWritten(const boost::system::error_code& ec);

  // An answer whose body a BodySource makes: the next piece (with the head first), written
  // once the one before it was; then OnWritten.
  void WriteStreamed(bool with_head);

  // An answer's writing begins, moves some bytes (and the next write begins), ends.
  void BeginWriting();
  void NoteWritten();
  void EndWriting();
  // The completion condition of the answer's writes: notes each step's progress, writes all.
  auto NotingProgress() {
    return [this](const boost::system::error_code& ec, size_t) -> size_t {
      NoteWritten();
      return ec ? 0 : 65536;
    };
  }

  // The source failed: the connection is reset without the body's end.
  void CutShort(const Error& error);

  // The server's own refusal, then the close. What the client still sends is read and dropped
  // (at most 8 MiB, at most half a second) before the socket closes, so that the close does not
  // reset the connection before the client has read the answer.
  void Refuse(int status);

  void Linger();

  void Drain();

  // From waiting to a request in progress; false when the connection is to end instead.
  bool BecomeBusy();

  void BecomeIdle();

  void Close();

  void PushIdleLocked();

  void PushBusyLocked();

  void UnlinkBusyLocked();

  void UnlinkIdleLocked();

  const std::shared_ptr<HttpServer::State> state_;
  LaneBook& book_;
  // Where the pending wait, read or write of the request cycle is placed.
  HandlerMemory handler_memory_;
  boost::asio::io_context& lane_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;  // socket_'s descriptor, for ClientGone()
  std::string peer_;
  boost::beast::flat_buffer buffer_;     // received, not yet parsed
  std::optional<RequestReader> reader_;  // while a request is being read
  Request request_;                      // the request being answered
  std::string head_;                     // the answer being written: status line and fields
  std::string body_;                     // and its body, when the handler made it
  std::shared_ptr<const std::string> shared_body_;  // or when it shares a kept one
  std::optional<StreamedBody> streamed_;            // or while a source makes it
  bool reset_on_close_ = false;                     // Close() resets instead of ending in order
  unsigned version_ = 11;                           // of the request being answered
  bool wants_keep_alive_ = false;                   // the request asked to keep the connection
  bool keep_alive_ = false;
  std::optional<boost::asio::steady_timer> linger_timer_;
  std::optional<boost::asio::steady_timer> head_timer_;  // while a request arrives
  // Since when the answer being written has moved no bytes (steady clock ticks), kNotWriting
  // while none is written; written by the lane, read under the book lock by the accepting.
  static constexpr std::chrono::steady_clock::rep kNotWriting =
      std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::atomic<std::chrono::steady_clock::rep> written_at_{kNotWriting};
  uint64_t requests_begun_ = 0;  // numbers the requests, so a late timer knows its own
  size_t read_since_begun_ = 0;  // bytes read since the request being read began
  // BeginArriving() ran for the request being read and EndArriving() not yet (another thread
  // may have taken it off the list since).
  bool counted_arriving_ = false;
  std::unique_ptr<char[]> drain_;  // while lingering only
  size_t drained_ = 0;

  // Guarded by the book lock.
  bool in_idle_ = false;     // linked into the book's idle list
  bool busy_ = false;        // a request is being read, handled or answered
  bool closing_ = false;     // told to end by another thread
  bool closed_ = false;      // the socket is closed or about to be
  bool registered_ = false;  // written once in Start()
  std::chrono::steady_clock::time_point idle_since_;
  bool arriving_ = false;  // linked into the book's arriving list
  std::chrono::steady_clock::time_point arriving_since_;
  size_t held_bytes_ = 0;      // counted in State::arriving_bytes while arriving_
  size_t received_bytes_ = 0;  // read_since_begun_ as of the last parse, while arriving_
};

// A connection's block: the object and what std::allocate_shared puts beside it (the counts and
// the allocator).
constexpr size_t kConnectionBlockBytes = sizeof(HttpConnection) + 64;

}  // namespace trevolo::engine
