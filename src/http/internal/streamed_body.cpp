/*
 * Asks the source for one piece at a time and frames it in up to three buffers, leaving the unused
 * ones empty; an empty piece means the body has ended.
 */
#include "http/internal/streamed_body.h"

#include <cstdio>

namespace trevolo::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A piece that grew past this for one large row is given back afterwards.
constexpr size_t kKeepPieceBytes = size_t{1} << 20;

}  // namespace

Result<StreamedBody::Buffers> StreamedBody::Next() {
  if (piece_.capacity() > kKeepPieceBytes) {
    std::string().swap(piece_);
  } else {
    piece_.clear();
  }
  if (Status s = source_->Next(piece_); !s.ok()) return s.error();
  Buffers buffers{};
  if (piece_.empty()) {
    ended_ = true;
    if (chunked_) buffers[0] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    return buffers;
  }
  if (!chunked_) {
    buffers[0] = asio::buffer(piece_);
    return buffers;
  }
  // A piece of 4096 bytes gets the line "1000\r\n". Even 16 hex digits with CRLF and the
  // terminator take 19 of the 24 bytes, so n is never cut short.
  const int n = std::snprintf(size_line_.data(), size_line_.size(), "%zx\r\n", piece_.size());
  buffers[0] = asio::buffer(size_line_.data(), static_cast<size_t>(n));
  buffers[1] = asio::buffer(piece_);
  buffers[2] = asio::buffer(kChunkEnd.data(), kChunkEnd.size());
  return buffers;
}

}  // namespace trevolo::engine
