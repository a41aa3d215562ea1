#include "testing/fake_garmin.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/test_certificates.h"
#include "util/decimal_int.h"

namespace trevolo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is defined only for unsigned char values and EOF, so a byte above 0x7F must be
  // converted first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call completes the stream because the output buffer is at least deflateBound bytes long;
  // the unused end is cut off afterwards.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // A scripted status outside the list still gets a reason text for its status line.
    default:
      return "Status";
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form text: "a%40b+c" becomes "a@b c". A percent sign without two hex digits after it, as
// in "%4" or "%zz", is copied as it stands.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the Cookie header holds the name=value pair of the Set-Cookie line.
bool CarriesCookie(const RecordedRequest& r, std::string_view set_cookie_line) {
  // Attributes are cut off: "sid=1; Path=/" leaves "sid=1". A line without a semicolon is taken
  // whole.
  std::string pair(set_cookie_line.substr(0, set_cookie_line.find(';')));
  for (const auto& h : r.headers) {
    if (Lower(h.name) != "cookie") continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t end = v.find(';');
      std::string_view item = v.substr(0, end);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      // The whole item must be equal, so "sid=1" is not found in "sid=12".
      if (item == pair) return true;
      if (end == std::string_view::npos) break;
      v.remove_prefix(end + 1);
    }
  }
  return false;
}

}  // namespace

// Gives the first header of that name, whatever its case; HeaderCount tells whether it was
// repeated.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& h : headers) {
    if (Lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  const std::string want = Lower(name);
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const FakeHeader& h) { return Lower(h.name) == want; }));
}

// Returns the first match as raw text, without percent-decoding, unlike FormValue. For the query
// "a=1&flag", "flag" gives an empty string and "b" gives nullopt, so a parameter without a value
// differs from a missing one.
std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeResponse FakeResponse::WithStatus(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Appends without replacing, so two calls with one name send two header lines, as several cookies
// need. Returning *this lets calls be chained.
FakeResponse& FakeResponse::Header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

FakeResponse& FakeResponse::SetCookie(std::string line) {
  return Header("Set-Cookie", std::move(line));
}

namespace {

// Raw deflate data of `size` zeros, ending with a full flush (finish: the last block).
std::string DeflateZeros(size_t size, bool finish) {
  z_stream zs{};
  // Negative window bits give raw deflate data with no header or trailer, so GzipOfZeros can join
  // the pieces between its own. Z_RLE looks only for repeats of the previous byte, which is all a
  // run of zeros needs.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
  const std::string zeros(size, '\0');
  std::string out(deflateBound(&zs, size) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A full flush ends on a byte boundary, resets the compressor's history and leaves the stream
  // open for more blocks. Z_FINISH marks the last block, which a decoder needs in order to stop.
  deflate(&zs, finish ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void AppendLittleEndian32(std::string& out, uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Builds the gzip form of `size` zero bytes without holding them all in memory. For 10 MiB, chunks
// is 2 and rest is 2 MiB: the compressed 4 MiB chunk is appended twice, then the last block, the
// checksum and the length.
std::string GzipOfZeros(uint64_t size) {
  // A chunk that ends with a full flush is compressed without reference to what came before,
  // so its bytes can simply be repeated; the rest follows as the last block.
  constexpr size_t kChunk = size_t{4} << 20;
  const uint64_t chunks = size / kChunk;
  const auto rest = static_cast<size_t>(size % kChunk);
  const std::string chunk = chunks > 0 ? DeflateZeros(kChunk, false) : "";
  // Needed even when rest is 0: the repeated chunks hold no final block, so without this piece the
  // stream would have no end.
  const std::string last = DeflateZeros(rest, true);

  const std::string zeros(kChunk, '\0');
  const auto* z = reinterpret_cast<const Bytef*>(zeros.data());
  const uLong chunk_crc = crc32(0, z, static_cast<uInt>(kChunk));
  uLong crc = crc32(0, Z_NULL, 0);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // gzip, no name, Unix
  out.reserve(out.size() + chunks * chunk.size() + last.size() + 8);
  for (uint64_t i = 0; i < chunks; ++i) {
    out += chunk;
    // crc32_combine derives the checksum of two joined pieces from their checksums and the second
    // one's length, so the 4 MiB of zeros are summed once however often they repeat.
    crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(kChunk));
  }
  out += last;
  // rest is smaller than kChunk, so the zeros buffer is long enough for it.
  crc = crc32_combine(crc, crc32(0, z, static_cast<uInt>(rest)), static_cast<z_off_t>(rest));
  AppendLittleEndian32(out, static_cast<uint32_t>(crc));
  // The gzip trailer holds the length modulo 2^32: 5 GiB is written as 1 GiB.
  AppendLittleEndian32(out, static_cast<uint32_t>(size & 0xFFFFFFFF));
  return out;
}

// Splits at & and = before decoding, so an encoded separator stays inside its value: in
// "a=x%26y&b=2", "a" gives "x&y". Names are decoded too, the first match wins, and a name without
// = gives an empty string.
std::optional<std::string> FormValue(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view item = body.substr(0, amp);
    const size_t eq = item.find('=');
    if (FormDecode(item.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : FormDecode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string ListingJson(const std::vector<ListedActivity>& activities) {
  // Puts a backslash before quotes and backslashes; other bytes are copied as they are.
  auto quote = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = "{\"activityList\": [";
  for (size_t i = 0; i < activities.size(); ++i) {
    const ListedActivity& a = activities[i];
    if (i > 0) out += ", ";
    out += "{\"activityId\": " + std::to_string(a.id) + ", \"activityName\": " + quote(a.name) +
           ", \"startTimeLocal\": " + quote(a.start_time_local);
    // An empty type key leaves out the whole activityType object, not just its key.
    if (!a.type_key.empty()) {
      out += ", \"activityType\": {\"typeId\": 1, \"typeKey\": " + quote(a.type_key) + "}";
    }
    out += "}";
  }
  return out + "]}";
}

// The server's state, reached through a raw pointer by the accept loop and the connections. It
// must therefore outlive the threads, which is why ~FakeGarmin joins them before this object goes.
struct FakeGarmin::Impl {
  struct ScriptedRoute {
    std::string method;
    std::string path;
    // True when path is compared with the start of a request's path, false when the two must be
    // equal.
    bool prefix = false;
    // Shared, so that a request takes its handler out from under the lock without copying
    // what the handler holds (an account's exports are megabytes).
    std::shared_ptr<const FakeHandler> handler;
  };

  explicit Impl(Options o) : options(o), ssl_ctx(ssl::context::tls_server), acceptor(ioc) {}

  // Records the request, then picks its route. An exact path beats any prefix, whatever the order
  // they were added in, and among prefixes the longest wins: with "/a/" and "/a/b/", the path
  // "/a/b/7" goes to the second.
  FakeResponse Dispatch(const RecordedRequest& request) {
    std::shared_ptr<const FakeHandler> handler;
    {
      std::lock_guard lock(mu);
      // Recorded before the look-up, so requests that match no route are listed too.
      requests.push_back(request);
      const ScriptedRoute* best = nullptr;
      for (const ScriptedRoute& r : routes) {
        if (r.method != request.method) continue;
        if (!r.prefix && r.path == request.path) {
          best = &r;
          break;
        }
        if (r.prefix && request.path.starts_with(r.path) &&
            (best == nullptr || (best->prefix && r.path.size() > best->path.size()))) {
          best = &r;
        }
      }
      if (best != nullptr) {
        // best points into routes and is valid only under the lock. The copied shared_ptr keeps
        // the handler alive even if On or ClearRoutes removes its route while it runs.
        handler = best->handler;
      } else {
        handler = unmatched;
      }
    }
    if (!handler || !*handler) return FakeResponse::WithStatus(404, "not found");
    // Called without the lock, so a handler may itself call On or Requests, and a slow one does
    // not hold up the other connections' look-ups.
    return (*handler)(request);
  }

  Options options;
  ssl::context ssl_ctx;  // outlives the io_context and so every stream
  // Declared before the acceptor, which is constructed from it and has to be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  // The port really bound, read back from the acceptor by Start.
  int port = 0;
  // Empty without TLS; ~FakeGarmin removes the folder when it is set.
  std::filesystem::path temp_dir;
  std::string ca_file;

  // mutable because the const Requests methods lock it.
  mutable std::mutex mu;
  std::vector<ScriptedRoute> routes;             // guarded by mu
  std::shared_ptr<const FakeHandler> unmatched;  // guarded by mu
  std::vector<RecordedRequest> requests;         // guarded by mu
  // The two counters are atomic because the io threads raise them without taking mu.
  std::atomic<size_t> accepted{0};               // connections accepted
  std::atomic<size_t> resumed{0};                // TLS handshakes that resumed a session
};

namespace {

// One connection: read a request, answer it as scripted, repeat while the link stays open.
template <class Stream>
class FakeConnection : public std::enable_shared_from_this<FakeConnection<Stream>> {
 public:
  // args build the stream: the socket, and for TLS the context as well. The timer takes the
  // stream's executor, so its callbacks run on the same strand as the reads and writes.
  template <class... Args>
  FakeConnection(FakeGarmin::Impl* server, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. From here on each pending operation holds self; when a callback returns without
  // starting another, the connection is destroyed and its socket closed.
  void Run() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                // A failed handshake leaves no recorded request, though the
                                // connection has already been counted as accepted.
                                if (ec) return;
                                if (SSL_session_reused(self->stream_.native_handle()) == 1) {
                                  ++self->server_->resumed;
                                }
                                self->DoRead();
                              });
    } else {
      DoRead();
    }
  }

 private:
  void DoRead() {
    // A parser serves one message, so each request needs a new one. buffer_ is kept, as it may
    // already hold the first bytes of the next request.
    parser_.emplace();
    // Raises Beast's default limit for request bodies, which is 1 MiB, to 64 MiB.
    parser_->body_limit(64 * 1024 * 1024);
    // This deadline also covers the idle time between two requests on a kept link.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return;  // closed by the peer, or garbage: drop the link
    auto& req = parser_->get();
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const size_t q = r.target.find('?');
    // "/a?x=1" gives the path "/a" and the query "x=1". Without a question mark q is npos, so the
    // whole target is the path and the query stays empty.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    r.body = req.body();
    keep_alive_ = req.keep_alive();
    // The handler runs on this io thread: one that blocks takes the thread away from other
    // connections until it returns.
    response_ = server_->Dispatch(r);
    // The read deadline is lifted so that it cannot run out during a scripted delay; WriteHead
    // sets a new one.
    beast::get_lowest_layer(stream_).expires_never();
    if (response_.delay.count() > 0) {
      timer_.expires_after(response_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
        if (!e) self->WriteHead();
      });
    } else {
      WriteHead();
    }
  }

  void WriteHead() {
    // gzip has the body compressed here, while gzipped says that it is compressed already and
    // needs only the header.
    std::string body = response_.gzip ? Gzip(response_.body) : response_.body;
    const bool gzip_encoded = response_.gzip || response_.gzipped;
    std::string head =
        "HTTP/1.1 " + std::to_string(response_.status) + " " + Reason(response_.status) + "\r\n";
    bool has_length = false;
    for (const auto& h : response_.headers) {
      head += h.name + ": " + h.value + "\r\n";
      if (Lower(h.name) == "content-length") has_length = true;
    }
    if (gzip_encoded) head += "Content-Encoding: gzip\r\n";
    // A scripted Content-Length is sent unchanged, even if it differs from the body. Otherwise the
    // length is that of the bytes after compression.
    if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    // A reset or a pause needs the body in two parts: of 10 bytes, 5 go out with the head and 5
    // wait in rest_. The head still announces the full length, so the client knows that more
    // should come.
    const bool split = response_.reset_mid_body || response_.body_delay.count() > 0;
    const size_t first_part = split ? body.size() / 2 : body.size();
    out_ = head + body.substr(0, first_part);
    rest_ = body.substr(first_part);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), split](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (split) {
                          self->AfterFirstPart();
                        } else {
                          self->Finish();
                        }
                      });
  }

  // Runs once the head and the first half are written. A scripted reset takes precedence over a
  // body delay, and the second half is then not sent.
  void AfterFirstPart() {
    if (response_.reset_mid_body) {
      auto& socket = beast::get_lowest_layer(stream_).socket();
      beast::error_code ignored;
      // With a linger time of zero, close sends a reset instead of an orderly end, so the client
      // sees a broken connection.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return;
    }
    timer_.expires_after(response_.body_delay);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (e) return;
      // out_ may be replaced only now: the first write has ended and no longer refers to it.
      self->out_ = std::move(self->rest_);
      asio::async_write(self->stream_, asio::buffer(self->out_),
                        [self](beast::error_code ec, std::size_t) {
                          if (!ec) self->Finish();
                        });
    });
  }

  void Finish() {
    if (keep_alive_) {
      // Reuses the connection for the next request, as the client's keep-alive asked.
      DoRead();
      return;
    }
    beast::error_code ignored;
    // Ends the sending side after the written bytes. No further operation is started, so the last
    // self goes and the connection with it.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  FakeGarmin::Impl* server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  FakeResponse response_;
  bool keep_alive_ = true;
  // A member and not a local of WriteHead, because async_write refers to the bytes without copying
  // them and they must last until it completes.
  std::string out_;
  std::string rest_;
};

// Keeps one accept pending: the completion handler deals with its socket and calls Accept again.
void Accept(FakeGarmin::Impl* impl) {
  impl->acceptor.async_accept(
      asio::make_strand(impl->ioc), [impl](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          ++impl->accepted;
          // Answers go out at once: with Nagle's algorithm a response queued behind the TLS 1.3
          // session tickets waits for the client's delayed ACK (about 40 ms per connection).
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
        }
        if (ec) {
          // An aborted accept or a closed acceptor ends the loop. After other errors the next
          // accept is still queued, so one failed connection does not stop the server.
          if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) return;
        } else if (impl->options.tls) {
          std::make_shared<FakeConnection<beast::ssl_stream<beast::tcp_stream>>>(
              impl, std::move(socket), impl->ssl_ctx)
              ->Run();
        } else {
          std::make_shared<FakeConnection<beast::tcp_stream>>(impl, std::move(socket))->Run();
        }
        Accept(impl);
      });
}

// Writes the CA certificate to a new temporary folder, where clients find it through CaFile, and
// loads the server's chain and key from memory.
Status LoadCertificates(FakeGarmin::Impl& impl) {
  auto certs = MakeTestCertificates();
  if (!certs.ok()) return certs.error();
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char pattern[] = "/tmp/trevolo-fake-garmin-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Error("fake service: cannot create a temporary folder");
  impl.temp_dir = pattern;
  impl.ca_file = (impl.temp_dir / "ca.pem").string();
  {
    std::ofstream out(impl.ca_file, std::ios::binary);
    out << certs->ca_pem;
    if (!out) return Error("fake service: cannot write " + impl.ca_file);
  }
  beast::error_code ec;
  impl.ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3);
  impl.ssl_ctx.use_certificate_chain(asio::buffer(certs->server_pem), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first error when it
  // is reported.
  if (!ec) impl.ssl_ctx.use_private_key(asio::buffer(certs->server_key_pem), ssl::context::pem, ec);
  if (ec) return Error("fake service: TLS set-up: " + ec.message());
  return OkStatus();
}

}  // namespace

// Opens, binds and listens in that order, with ec keeping the first failure. An error is returned
// before any thread has been started.
Result<std::unique_ptr<FakeGarmin>> FakeGarmin::Start(Options options) {
  auto impl = std::make_unique<Impl>(options);
  if (options.tls) {
    if (Status s = LoadCertificates(*impl); !s.ok()) return s.error();
  }
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(options.port));
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a fixed port be bound again while closed connections of an earlier server still linger in
  // TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("fake service: cannot listen on 127.0.0.1: " + ec.message());
  // With port 0 the system chooses a free port, so the number has to be read back for the URLs.
  impl->port = impl->acceptor.local_endpoint().port();
  // Must come before the threads: io_context::run returns at once when there is no work, and the
  // pending accept is that work.
  Accept(impl.get());
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    impl->threads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<FakeGarmin>(new FakeGarmin(std::move(impl)));
}

FakeGarmin::FakeGarmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeGarmin::~FakeGarmin() {
  // Stopping the io_context ends every connection: pending handlers, and with them the
  // sessions, are destroyed when the Impl goes.
  impl_->ioc.stop();
  // stop does not interrupt a callback that is already running, so the join waits for a handler
  // still at work. Only then may the Impl be destroyed.
  for (auto& t : impl_->threads) t.join();
  if (!impl_->temp_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->temp_dir, ignored);
  }
}

std::string FakeGarmin::BaseUrl() const { return UrlFor("127.0.0.1"); }

// host is used as given, with the scheme and the port of this server.
std::string FakeGarmin::UrlFor(std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

int FakeGarmin::Port() const { return impl_->port; }

// Empty when the server was started without TLS.
std::string FakeGarmin::CaFile() const { return impl_->ca_file; }

// The stored response is copied for each request, so one script answers any number of them.
void FakeGarmin::On(std::string method, std::string path, FakeResponse response) {
  On(std::move(method), std::move(path),
     [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeGarmin::On(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto& routes = impl_->routes;
  // An exact route for the same method and path is replaced, so a later call changes the answer; a
  // prefix route with the same text stays. This runs before the strings are moved into the new
  // route.
  std::erase_if(routes, [&](const Impl::ScriptedRoute& r) {
    return !r.prefix && r.method == method && r.path == path;
  });
  routes.push_back({std::move(method), std::move(path), false,
                    std::make_shared<const FakeHandler>(std::move(handler))});
}

void FakeGarmin::OnPrefix(std::string method, std::string prefix, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto& routes = impl_->routes;
  // Replaces only a prefix route with the same method and text, which leaves Dispatch no tie
  // between equally long matches.
  std::erase_if(routes, [&](const Impl::ScriptedRoute& r) {
    return r.prefix && r.method == method && r.path == prefix;
  });
  routes.push_back({std::move(method), std::move(prefix), true,
                    std::make_shared<const FakeHandler>(std::move(handler))});
}

void FakeGarmin::OnUnmatched(FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->unmatched = std::make_shared<const FakeHandler>(std::move(handler));
}

// Later requests get the plain 404 until new routes are added. The recorded requests are kept.
void FakeGarmin::ClearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
  impl_->unmatched = nullptr;
}

// Scripts a sign-in in steps: GET /signin sets the page cookie, POST /signin wants that cookie
// with the right form fields and sets the session cookie, and the listing and the exports want the
// session cookie. Routes already set for the same methods and paths are replaced.
void FakeGarmin::InstallStandardAccount(const StandardAccount& standard) {
  // One copy shared by the handlers: each answer then copies only the bytes it sends.
  auto shared = std::make_shared<const StandardAccount>(standard);
  const StandardAccount& account = *shared;  // outlived by every handler, which holds `shared`
  On("GET", "/signin",
     FakeResponse::WithStatus(200, "<html>sign in</html>")
         .Header("Content-Type", "text/html")
         .SetCookie(account.page_cookie));
  On("POST", "/signin", [shared](const RecordedRequest& r) {
    const StandardAccount& account = *shared;
    // FormValue gives nullopt for a missing field, which is unequal even to an empty expected
    // text.
    const bool ok = FormValue(r.body, "username") == account.email &&
                    FormValue(r.body, "password") == account.password &&
                    FormValue(r.body, "embed") == "true" && CarriesCookie(r, account.page_cookie);
    if (!ok) return FakeResponse::WithStatus(401, "bad credentials");
    return FakeResponse::WithStatus(200, "<html>welcome</html>").SetCookie(account.session_cookie);
  });
  On("GET", "/modern/proxy/activitylist-service/activities/search/activities",
     [shared](const RecordedRequest& r) {
       const StandardAccount& account = *shared;
       if (!CarriesCookie(r, account.session_cookie)) return FakeResponse::WithStatus(401);
       // The query is not looked at, so the same listing is sent whatever page is asked for.
       return FakeResponse::WithStatus(200, account.listing)
           .Header("Content-Type", "application/json");
     });
  OnPrefix("GET", "/modern/proxy/download-service/export/fit/activity/",
           [shared](const RecordedRequest& r) {
             const StandardAccount& account = *shared;
             if (!CarriesCookie(r, account.session_cookie)) return FakeResponse::WithStatus(401);
             // The text after the last slash is the id: a path ending in "activity/123" gives
             // "123".
             const std::string id_text = r.path.substr(r.path.rfind('/') + 1);
             const DecimalInt id = ParseDecimalInt(id_text);
             if (id.outcome != DecimalInt::kOk) return FakeResponse::WithStatus(404);
             auto it = account.exports.find(id.value);
             if (it == account.exports.end()) return FakeResponse::WithStatus(404);
             return FakeResponse::WithStatus(200, it->second)
                 .Header("Content-Type", "application/octet-stream");
           });
}

// A copy made under the lock, in the order in which the requests were recorded, so it stays as it
// is while the server goes on.
std::vector<RecordedRequest> FakeGarmin::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeGarmin::Requests(std::string_view method,
                                                  std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // Compares the path without its query, so "/a?x=1" is found under "/a".
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeGarmin::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts from the start of the server; ClearRequests does not reset it.
size_t FakeGarmin::AcceptedConnections() const { return impl_->accepted.load(); }

size_t FakeGarmin::ResumedTlsSessions() const { return impl_->resumed.load(); }

}  // namespace trevolo::fakes
