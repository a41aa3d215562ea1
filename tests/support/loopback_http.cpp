/*
 * Makes one HTTP exchange over a fresh loopback TCP connection: connect, send the request, collect
 * bytes until the peer closes, then split them into status, head and body. The request asks for
 * the connection to be closed, and that close, not a Content-Length, marks the end of the answer.
 * Nothing is decoded, so the body holds the bytes as they came.
 */
#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trevolo::testing {

namespace {

// Owns the descriptor, so every early return in HttpCall closes it.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<HttpAnswer> HttpCall(uint16_t port, const std::string& method,
                                   const std::string& target, const std::string& extra_headers,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Socket sock;
  if (sock.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                              extra_headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A server that refuses a large request may close before all of it is sent; its answer
    // can still be read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This test must come before poll, which takes a negative timeout as no limit at all.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return std::nullopt;
    // An interrupted poll starts over with the time left worked out anew, so retries do not
    // stretch the limit.
    if (ready < 0) continue;
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  HttpAnswer answer;
  // The prefix "HTTP/1.1 " fills offsets 0 to 8, so "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

}  // namespace trevolo::testing
