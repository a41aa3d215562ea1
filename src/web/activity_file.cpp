/*
 * Takes a request from its path id to the bytes of the activity's file, stopping at the first step
 * that fails. Each failure sets out.answer and returns, so a caller must look at answer before
 * using the other fields. The row and the bytes are handed over only after the read succeeded.
 */
#include "web/activity_file.h"

#include <utility>

#include "http/http_message.h"
#include "http/json_response.h"
#include "util/decimal_int.h"

namespace trevolo {

ActivityFile LoadActivityFile(RouteContext& c, SQLiteDB& db, ActivityFileReads& reads) {
  ActivityFile out;
  const DecimalInt id = ParseDecimalInt(c.Param("id"));
  if (id.outcome != DecimalInt::kOk) {
    out.answer = BareResponse(400);
    return out;
  }
  Result<Activity> activity = db.GetActivity(id.value);
  if (!activity.ok()) {
    out.answer = activity.error().Is(ErrorKind::kNotFound) ? JsonError(404, "activity not found")
                                                           : BareResponse(500);
    return out;
  }
  // A row may have no file; without this check an empty path would go to the reader.
  if (activity->Filename.empty()) {
    out.answer = JsonError(404, "activity has no file");
    return out;
  }
  ActivityFileRead file = ReadActivityFile(activity->Filename, reads);
  switch (file.outcome) {
    case ActivityFileRead::kOk:
      break;
    case ActivityFileRead::kMissing:
      out.answer = JsonError(404, "activity file not found");
      return out;
    case ActivityFileRead::kTooLarge:
      out.answer = JsonError(422, "activity file too large: " + file.error);
      return out;
    case ActivityFileRead::kBusy:
      out.answer = JsonError(503, file.error + "; try again shortly");
      out.answer->headers.emplace_back("Retry-After", "1");
      return out;
    case ActivityFileRead::kFailed:
      // Of the read outcomes, only this one is also noted through AddError.
      c.AddError("reading " + activity->Filename + ": " + file.error);
      out.answer = JsonError(500, "activity file could not be read: " + file.error);
      return out;
  }
  out.activity = std::move(*activity);
  out.bytes = std::move(file.bytes);
  // The share moves along with the bytes, so their part of the allowance stays taken until the
  // caller's ActivityFile goes away.
  out.share = std::move(file.share);
  return out;
}

}  // namespace trevolo
