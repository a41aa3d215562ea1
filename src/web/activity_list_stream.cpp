#include "web/activity_list_stream.h"

#include <algorithm>
#include <utility>

namespace trevolo {

namespace {

// Room for about 1.2 MiB of text read ahead, so that the first piece grows without a copy.
constexpr int64_t kAheadRows = 2600;

}  // namespace

ActivityListStream::ActivityListStream(std::shared_ptr<SQLiteDB> db, int64_t limit, int64_t offset)
    : db_(std::move(db)),
      cursor_(limit, offset),
      encoder_(static_cast<size_t>(limit < 0 ? kAheadRows : std::min(limit, kAheadRows))) {}

Status ActivityListStream::ReadPiece() {
  return db_->VisitActivityPiece(cursor_, kPieceRows, [this](const Activity& a) {
    encoder_.Add(a);
    return OkStatus();
  });
}

Status ActivityListStream::ReadAhead(size_t bytes) {
  while (!cursor_.done() && encoder_.written_bytes() <= bytes) {
    if (Status s = ReadPiece(); !s.ok()) return s;
  }
  return OkStatus();
}

Result<std::string> ActivityListStream::TakeWhole() {
  finished_ = true;
  return std::move(encoder_).Finish();
}

Status ActivityListStream::CheckAhead() { return encoder_.MoveWrittenTo(ahead_); }

Status ActivityListStream::Next(std::string& out) {
  if (!ahead_.empty()) {
    out.swap(ahead_);
    std::string().swap(ahead_);
    return OkStatus();
  }
  if (finished_) return OkStatus();
  if (Status s = ReadPiece(); !s.ok()) {
    return Error::Wrap("failed to read activities", s.error());
  }
  if (!cursor_.done()) return encoder_.MoveWrittenTo(out);
  // The last rows and the array's end in one piece.
  finished_ = true;
  Result<std::string> end = std::move(encoder_).Finish();
  if (!end.ok()) return end.error();
  out = std::move(*end);
  return OkStatus();
}

}  // namespace trevolo
