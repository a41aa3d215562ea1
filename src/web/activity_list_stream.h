// ActivityListStream: the JSON text of a GET /activities page of many rows, read from the store
// a piece at a time (SQLiteDB::ListingCursor: one query per piece, nothing held between them)
// and handed to the server as it is read, so that what one request holds does not grow with
// its limit.
//
//   auto list = std::make_shared<ActivityListStream>(db, limit, offset);
//   Status read = list->ReadAhead(bytes);        // the store's error: 500
//   if (list->ended()) answer list->TakeWhole();  // small after all: answered whole
//   else if (list->CheckAhead().ok()) answer with body_source = list;
//
// The pieces join to the text ActivityListEncoder makes of GetActivities(limit, offset), byte
// for byte, unless the store is written while the pieces are read (the listing then goes on as
// ListingCursor says). An error after the answer has begun (the store's, or a record that
// cannot be encoded) fails Next, and the server cuts the answer short.
//
// Thread safety: used by one thread at a time (the handler, then the connection's event loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body_source.h"
#include "http/json_writer.h"
#include "store/sqlite_db.h"
#include "util/result.h"

namespace trevolo {

class ActivityListStream final : public BodySource {
 public:
  // Rows read per piece: about 120 KB of text.
  static constexpr int64_t kPieceRows = 256;

  // limit and offset as GetActivities takes them.
  ActivityListStream(std::shared_ptr<SQLiteDB> db, int64_t limit, int64_t offset);

  // Reads pieces until more than bytes of text wait or the listing has ended. Fails with the
  // store's error.
  Status ReadAhead(size_t bytes);

  // The listing has been read to its end.
  bool ended() const { return cursor_.done(); }

  // REQUIRES: ended(). The whole text, or the first encoding error.
  Result<std::string> TakeWhole();

  // REQUIRES: !ended(). Whether what was read ahead encodes; it is then the first piece.
  Status CheckAhead();

  // The text read ahead, then a piece of rows at a time, then the array's end.
  Status Next(std::string& out) override;

 private:
  Status ReadPiece();

  const std::shared_ptr<SQLiteDB> db_;
  SQLiteDB::ListingCursor cursor_;
  ActivityListEncoder encoder_;
  std::string ahead_;      // the first piece, moved out by CheckAhead
  bool finished_ = false;  // the array's end was handed out
};

}  // namespace trevolo
