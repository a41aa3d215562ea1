/*
 * Drives one blocking TCP socket and splits the received byte stream into answers. Fill() is the
 * one place that receives: it appends to buffered_, and the Read methods cut their part off the
 * front, so surplus bytes serve the next call. Once Fill() returns false, the readers give back
 * what they have, except ReadHead(), which leaves an unfinished head in the buffer.
 */
#include "tests/support/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace trevolo::testing {

WireClient::WireClient(uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // This has to precede connect(), since the handshake already announces a window based on the
  // buffer size.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  timeval tv{};
  tv.tv_sec = 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

WireClient::~WireClient() {
  if (fd_ >= 0) ::close(fd_);
}

void WireClient::Send(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string WireClient::ReadHead() {
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return "";
  }
  // The 4 takes in the blank line, so the buffer then starts at the body.
  std::string head = buffered_.substr(0, end + 4);
  buffered_.erase(0, end + 4);
  return head;
}

ChunkedBody WireClient::ReadChunked() {
  ChunkedBody all;
  while (true) {
    // Whole chunks are taken out as they come; what stays is part of one chunk.
    ChunkedBody b = DecodeChunked(buffered_);
    all.body += b.body;
    all.chunks += b.chunks;
    buffered_.erase(0, b.used);
    if (b.complete || b.malformed) {
      all.complete = b.complete;
      all.malformed = b.malformed;
      return all;
    }
    if (!Fill()) return all;
  }
}

std::string WireClient::Read(size_t n) {
  while (buffered_.size() < n && Fill()) {
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

std::string WireClient::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(buffered_, std::string());
}

void WireClient::Abort() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Marks the socket as gone: the destructor won't close it twice, and Send() and Fill() return at
  // once.
  fd_ = -1;
}

bool WireClient::Fill() {
  if (fd_ < 0) return false;
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A timeout also returns false below, but leaves reset_ unset.
  if (n < 0 && errno == ECONNRESET) reset_ = true;
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace trevolo::testing
