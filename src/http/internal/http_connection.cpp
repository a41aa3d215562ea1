#include "http/internal/http_connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/internal/wire.h"
#include "util/log.h"

namespace trevolo::engine {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = size_t{16} * 1024;
constexpr size_t kDrainChunk = 4096;  // what a refused client still sends is read into this
// Buffers that grew past this for one big request or answer are given back afterwards.
constexpr size_t kKeepBufferBytes = size_t{64} * 1024;

// clear() alone keeps the capacity, so a big buffer is swapped with an empty string to free it. A
// capacity of exactly 64 KiB is still kept for reuse.
void ReleaseIfBig(std::string& s) {
  if (s.capacity() > kKeepBufferBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

// The zero timeout makes this a glance at the socket, not a wait. POLLRDHUP also reports a peer
// that has only closed its sending side, so such a client counts as gone.
bool HttpConnection::ClientGone() const {
  pollfd p{};
  p.fd = fd_;
  p.events = POLLRDHUP;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void HttpConnection::Start() {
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
  // Accepting that waits at the cap may end this one to make room (it waits for a request).
  state_->NudgeAccept();
  AwaitRequest();
}

// Only shuts the socket down and leaves closing it to the lane: the pending wait wakes, the read
// fails and Close() takes the connection out of evicted again. Unlinking here makes a second call
// return early, so it is counted once.
void HttpConnection::ShutDownIdleLocked() {
  if (closed_ || !in_idle_) return;
  closing_ = true;
  ++state_->evicted;
  UnlinkIdleLocked();
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

bool HttpConnection::RequestArrivingLocked() {
  if (closed_) return false;
  int pending = 0;
  // FIONREAD tells how many bytes the kernel holds for the socket without consuming them.
  return ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
}

void HttpConnection::AwaitRequest() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  socket_.async_wait(
      tcp::socket::wait_read,
      BoundToMemory(handler_memory_,
                    [self = shared_from_this()](const error_code& ec) { self->OnReadable(ec); }));
}

void HttpConnection::OnReadable(const error_code& ec) {
  if (ec) return Close();
  // Read into the lane's buffer and parse there: a request that arrives whole in one read,
  // the usual case, costs the connection no buffer of its own.
  if (!book_.read_buffer) book_.read_buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  char* const lane_buffer = book_.read_buffer.get();
  error_code read_ec;
  const size_t n = socket_.read_some(asio::buffer(lane_buffer, kReadChunk), read_ec);
  if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
    return AwaitRequest();  // woken without data after all
  }
  if (read_ec) return Close();
  if (!BecomeBusy()) return Close();
  const std::string_view bytes(lane_buffer, n);
  const size_t used = PutToReader(bytes);
  // What the reader left (an unfinished head, the next request) is the connection's to keep.
  if (used < n) {
    const size_t rest = n - used;
    buffer_.commit(
        asio::buffer_copy(buffer_.prepare(rest), asio::buffer(bytes.data() + used, rest)));
  }
  AfterPut();
}

void HttpConnection::ReadMore() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      BoundToMemory(handler_memory_, [self = shared_from_this()](const error_code& ec, size_t n) {
        self->OnRead(ec, n);
      }));
}

void HttpConnection::OnRead(const error_code& ec, size_t n) {
  if (ec) {
    // End of stream or a failure: before a request it simply ends the connection, within
    // one it cuts the request short; either way the connection closes without an answer.
    return Close();
  }
  buffer_.commit(n);
  read_since_begun_ += n;
  if (!busy_ && !BecomeBusy()) return Close();
  Parse();
}

void HttpConnection::Parse() {
  const auto data = buffer_.data();
  buffer_.consume(
      PutToReader(std::string_view(static_cast<const char*>(data.data()), data.size())));
  AfterPut();
}

size_t HttpConnection::PutToReader(std::string_view bytes) {
  if (!reader_) {
    reader_.emplace();
    read_since_begun_ = bytes.size();  // a new request begins with these (later reads add theirs)
  }
  return reader_->Put(bytes);
}

void HttpConnection::AfterPut() {
  // A request that came whole with its first bytes is never counted as arriving: nothing
  // could have looked at it meanwhile, and it needs no head clock.
  if (reader_->Done()) {
    EndArriving();
  } else {
    if (!counted_arriving_) BeginArriving();
    NoteHeld(buffer_.size() + reader_->BytesHeld());
  }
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

void HttpConnection::BeginArriving() {
  const uint64_t request = ++requests_begun_;
  counted_arriving_ = true;
  {
    std::lock_guard lock(book_.mu);
    if (!closed_ && !arriving_) {
      arriving_since_ = SteadyClock::now();
      received_bytes_ = read_since_begun_;
      arriving_prev = book_.arriving_tail;
      arriving_next = nullptr;
      if (book_.arriving_tail != nullptr) {
        book_.arriving_tail->arriving_next = this;
      } else {
        book_.arriving_head = this;
      }
      book_.arriving_tail = this;
      arriving_ = true;
    }
  }
  if (!head_timer_) head_timer_.emplace(socket_.get_executor());
  head_timer_->expires_after(state_->options.request_head_limit);
  head_timer_->async_wait([self = shared_from_this(), request](const error_code& ec) {
    if (!ec) self->OnHeadLimit(request);
  });
  // Accepting that waits at the cap may end this one to make room now.
  state_->NudgeAccept();
}

void HttpConnection::NoteHeld(size_t bytes) {
  bool over = false;
  {
    std::lock_guard lock(book_.mu);
    if (!arriving_) return;
    if (bytes >= held_bytes_) {
      over = state_->arriving_bytes.fetch_add(bytes - held_bytes_) + (bytes - held_bytes_) >
             state_->options.arriving_bytes_limit;
    } else {
      state_->arriving_bytes.fetch_sub(held_bytes_ - bytes);
    }
    held_bytes_ = bytes;
    received_bytes_ = read_since_begun_;
  }
  if (over) state_->ShedArrivingBytes();
}

void HttpConnection::EndArriving() {
  if (!counted_arriving_) return;
  counted_arriving_ = false;
  {
    std::lock_guard lock(book_.mu);
    EndArrivingLocked();
  }
  if (head_timer_) head_timer_->cancel();
}

void HttpConnection::EndArrivingLocked() {
  // Reached on normal arrival, on eviction and from Close(), so the flag ensures that the links
  // and the byte count are undone once.
  if (!arriving_) return;
  if (arriving_prev != nullptr) {
    arriving_prev->arriving_next = arriving_next;
  } else {
    book_.arriving_head = arriving_next;
  }
  if (arriving_next != nullptr) {
    arriving_next->arriving_prev = arriving_prev;
  } else {
    book_.arriving_tail = arriving_prev;
  }
  arriving_prev = arriving_next = nullptr;
  arriving_ = false;
  state_->arriving_bytes.fetch_sub(held_bytes_);
  held_bytes_ = 0;
}

void HttpConnection::ShutDownArrivingLocked() {
  if (closed_ || closing_ || !arriving_) return;
  closing_ = true;
  ++state_->evicted;
  EndArrivingLocked();
  ::shutdown(socket_.native_handle(), SHUT_RDWR);  // the pending read fails: Close()
}

void HttpConnection::OnHeadLimit(uint64_t request) {
  if (request != requests_begun_ || !reader_) return;  // that request has arrived meanwhile
  // A body still arriving is let be (at the cap it may be ended to make room, as any request
  // still arriving may).
  if (reader_->HeadDone()) return;
  // The head came too slowly: the connection ends (its pending read fails and closes it).
  std::lock_guard lock(book_.mu);
  ShutDownArrivingLocked();
}

void HttpConnection::Serve(RequestReading reading) {
  request_ = std::move(reading.request);
  request_.remote_addr = peer_;
  request_.received = SteadyClock::now();
  request_.accepts_body_source = true;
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

void HttpConnection::Answer(Response res) {
  state_->NoteAnswer(book_);
  if (res.close_without_answer) return Close();

  keep_alive_ = wants_keep_alive_ && !state_->shutting_down;
  // Without a length, the close ends the body for an HTTP/1.0 client.
  if (res.body_source && version_ == 10) keep_alive_ = false;
  const bool head_only = request_.method == "HEAD";
  http::response<http::string_body> out;
  try {
    BuildResponse(res, version_, keep_alive_, head_only, out);
    SerializeHeader(out, head_);
  } catch (const std::length_error&) {
    Response failed;
    failed.status = 500;
    res.shared_body.reset();
    res.body_source.reset();
    out = {};
    BuildResponse(failed, version_, keep_alive_, head_only, out);
    SerializeHeader(out, head_);
  }
  BeginWriting();
  if (!head_only && res.body_source) {
    streamed_.emplace(std::move(res.body_source), version_ != 10);
    return WriteStreamed(true);
  }
  if (!head_only && res.shared_body) {
    shared_body_ = std::move(res.shared_body);
  } else if (!head_only) {
    body_ = std::move(out.body());
  }
  const std::string_view body = shared_body_ ? std::string_view(*shared_body_) : body_;
  const std::array<asio::const_buffer, 2> wire{asio::buffer(head_),
                                               asio::buffer(body.data(), body.size())};
  asio::async_write(
      socket_, wire, NotingProgress(),
      BoundToMemory(handler_memory_, [self = shared_from_this()](const error_code& ec, size_t) {
        self->OnWritten(ec);
      }));
}

void HttpConnection::OnWritten(const error_code& ec) {
  EndWriting();
  if (ec) {
    if (IsBrokenPipe(ec)) {
      state_->broken_connections.Note("write: " + ErrorText(ec));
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

void HttpConnection::WriteStreamed(bool with_head) {
  Result<StreamedBody::Buffers> piece = streamed_->Next();
  if (!piece.ok()) return CutShort(piece.error());
  std::array<asio::const_buffer, 4> wire{};
  if (with_head) wire[0] = asio::buffer(head_);
  std::copy(piece->begin(), piece->end(), wire.begin() + 1);
  asio::async_write(socket_, wire, NotingProgress(),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (ec || self->streamed_->ended()) {
                        self->streamed_.reset();
                        return self->OnWritten(ec);
                      }
                      self->WriteStreamed(false);
                    });
}

void HttpConnection::BeginWriting() { NoteWritten(); }

void HttpConnection::NoteWritten() {
  written_at_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void HttpConnection::EndWriting() { written_at_.store(kNotWriting, std::memory_order_relaxed); }

std::optional<SteadyClock::time_point> HttpConnection::WrittenAtLocked() const {
  const SteadyClock::rep at = written_at_.load(std::memory_order_relaxed);
  if (closed_ || closing_ || at == kNotWriting) return std::nullopt;
  return SteadyClock::time_point(SteadyClock::duration(at));
}

void HttpConnection::ShutDownStalledLocked() {
  if (!WrittenAtLocked()) return;
  closing_ = true;
  ++state_->evicted;
  // A reset at the close: what the socket still holds of the answer is dropped, not kept for a
  // client that takes nothing.
  const ::linger reset{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(socket_.native_handle(), SHUT_RDWR);  // the pending write fails: Close()
}

void HttpConnection::CutShort(const Error& error) {
  Logger(state_->err, RealClock()).Print("An answer was cut short: " + error.message());
  streamed_.reset();
  // A reset: an orderly close would end an HTTP/1.0 body as if it were whole.
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  reset_on_close_ = true;
  Close();
}

void HttpConnection::Refuse(int status) {
  head_ = ErrorAnswer(static_cast<unsigned>(status), ReasonFor(status));
  asio::async_write(socket_, asio::buffer(head_),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (ec) return self->Close();
                      error_code ignored;
                      // Closing just the sending side tells the client that the answer is complete
                      // while its remaining bytes can still be read.
                      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                      self->Linger();
                    });
}

void HttpConnection::Linger() {
  linger_timer_.emplace(socket_.get_executor());
  linger_timer_->expires_after(std::chrono::milliseconds(500));
  // The handler also runs when Drain() cancels the timer, by which time Close() has set closed_
  // and the socket must not be touched. On expiry the shutdown makes the pending read end, and
  // Drain() closes.
  linger_timer_->async_wait([self = shared_from_this()](const error_code&) {
    std::lock_guard lock(self->book_.mu);
    if (!self->closed_) ::shutdown(self->socket_.native_handle(), SHUT_RDWR);
  });
  ReleaseIfBig(head_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  Drain();
}

void HttpConnection::Drain() {
  if (drain_ == nullptr) drain_ = std::make_unique<char[]>(kDrainChunk);
  socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->drained_ += n;
                            // 8u << 20 is 8 MiB, at least 2048 full chunks of 4096 bytes. The
                            // count is never reset, as a lingering connection serves no further
                            // request.
                            if (ec || self->drained_ >= (8u << 20)) {
                              if (self->linger_timer_) self->linger_timer_->cancel();
                              return self->Close();
                            }
                            self->Drain();
                          });
}

bool HttpConnection::BecomeBusy() {
  std::lock_guard lock(book_.mu);
  if (closing_ || state_->shutting_down) return false;
  if (in_idle_) UnlinkIdleLocked();
  if (!busy_) {
    busy_ = true;
    ++book_.busy;
    PushBusyLocked();
  }
  return true;
}

void HttpConnection::BecomeIdle() {
  {
    std::lock_guard lock(book_.mu);
    if (busy_) {
      busy_ = false;
      --book_.busy;
      UnlinkBusyLocked();
    }
    PushIdleLocked();
  }
  state_->ConnectionFreed();
}

void HttpConnection::Close() {
  bool told_to_end = false;
  {
    std::lock_guard lock(book_.mu);
    if (closed_) return;
    closed_ = true;
    told_to_end = closing_;
    if (in_idle_) UnlinkIdleLocked();
    EndArrivingLocked();
    if (busy_) {
      busy_ = false;
      --book_.busy;
      UnlinkBusyLocked();
    }
  }
  error_code ec;
  if (head_timer_) head_timer_->cancel();
  EndWriting();
  if (!reset_on_close_) socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  if (told_to_end) --state_->evicted;
  --state_->open;
  state_->ConnectionFreed();
}

// Appending at the tail with the current time keeps the list ordered, so the head has waited
// longest.
void HttpConnection::PushIdleLocked() {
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

void HttpConnection::PushBusyLocked() {
  busy_prev = book_.busy_tail;
  busy_next = nullptr;
  if (book_.busy_tail != nullptr) {
    book_.busy_tail->busy_next = this;
  } else {
    book_.busy_head = this;
  }
  book_.busy_tail = this;
}

void HttpConnection::UnlinkBusyLocked() {
  if (busy_prev != nullptr) {
    busy_prev->busy_next = busy_next;
  } else {
    book_.busy_head = busy_next;
  }
  if (busy_next != nullptr) {
    busy_next->busy_prev = busy_prev;
  } else {
    book_.busy_tail = busy_prev;
  }
  busy_prev = busy_next = nullptr;
}

// Call only while in_idle_ is set: for an unlinked connection both links are null, and this would
// empty the whole list.
void HttpConnection::UnlinkIdleLocked() {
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

}  // namespace trevolo::engine
