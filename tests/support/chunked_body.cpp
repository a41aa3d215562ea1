/*
 * Reads the input one whole chunk at a time (size line, data, closing CRLF) and counts a chunk
 * only once all of it is there, so body, chunks and used stay in step. Input that stops midway
 * leaves complete and malformed both false.
 */
#include "tests/support/chunked_body.h"

namespace trevolo::testing {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedBody DecodeChunked(std::string_view wire) {
  ChunkedBody out;
  size_t at = 0;
  while (true) {
    const size_t line_end = wire.find("\r\n", at);
    if (line_end == std::string_view::npos) break;  // incomplete
    size_t size = 0;
    if (line_end == at || line_end - at > 16) {
      out.malformed = true;
      break;
    }
    // A chunk extension such as "5;x" makes the answer malformed, since ';' is no hex digit.
    for (size_t i = at; i < line_end; ++i) {
      const int d = HexDigit(wire[i]);
      if (d < 0) {
        out.malformed = true;
        return out;
      }
      size = size * 16 + static_cast<size_t>(d);
    }
    const size_t data = line_end + 2;
    if (size == 0) {
      if (wire.substr(data, 2) == "\r\n") {
        out.complete = true;
        out.used = data + 2;
      } else if (wire.size() >= data + 2) {
        out.malformed = true;  // trailer fields are never sent here
      }
      break;
    }
    if (wire.size() < data + size + 2) break;  // incomplete
    if (wire.substr(data + size, 2) != "\r\n") {
      out.malformed = true;
      break;
    }
    out.body.append(wire.substr(data, size));
    ++out.chunks;
    // For "5\r\nhello\r\n0\r\n\r\n", data is 3 and at becomes 3 + 5 + 2 = 10.
    at = data + size + 2;
    out.used = at;
  }
  return out;
}

}  // namespace trevolo::testing
