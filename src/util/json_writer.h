// JSON writer: the exact text forms of the service's JSON (the HTTP interface's answers,
// trevolo-fit's lines).
//
// Output is compact (no white space between tokens, no line end after the value). Numbers,
// texts and points in time have one fixed form each:
//   - integers in plain decimal;
//   - doubles in the shortest digits that read back as the same double, in plain notation
//     ("0.1", "100", "12345678901234567000"), in exponent form only for magnitudes below 1e-6
//     (other than zero) or from 1e21 up ("1e-7", "1.5e-7", "1e+21"); -0 is "-0";
//   - texts as UTF-8 in double quotes, escaping \" \\ \n \r \t \b \f, other controls below
//     0x20 as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029,
//     and each byte that is not part of valid UTF-8 as \ufffd;
//   - points in time as RFC 3339 texts: YYYY-MM-DDTHH:MM:SS, a fraction only when not zero
//     (trailing zeros dropped), then "Z" for offset 0, else +HH:MM or -HH:MM.
//
// Errors: a double that is not finite, and a point in time whose year (in its own zone) lies
// outside 0..9999 or whose zone offset is 24 hours or more, cannot be encoded; the writer
// reports kInvalidArgument. Nothing here throws.
//
// Thread safety: JsonWriter is a plain value, used by one thread at a time; the free functions
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/timestamp.h"

namespace trevolo {

// Appends the JSON forms of single values to out. On an error out is left unchanged.
void AppendJsonInt(std::string& out, int64_t value);
Status AppendJsonDouble(std::string& out, double value);
void AppendJsonString(std::string& out, std::string_view text);
Status AppendJsonTime(std::string& out, const Timestamp& time);

// Builds one JSON text token by token; separators are placed by the writer. The first
// encoding error is kept and returned by Finish() in place of the text.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("total"); w.Int(3);
//   w.EndObject();
//   Result<std::string> text = std::move(w).Finish();  // {"total":3}
//
// REQUIRES: calls form one well-nested value; inside an object every value follows a Key().
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void Null();
  void Bool(bool value);
  void Int(int64_t value);
  void Double(double value);
  void String(std::string_view text);
  void Time(const Timestamp& time);

  // Makes room for a text of this many bytes.
  void Reserve(size_t bytes);

  // For a text sent in parts: appends what was written since the last call to out and goes on
  // as if it were still there (the next value gets its separator). Fails with the first
  // encoding error, out then unchanged.
  Status MoveWrittenTo(std::string& out);

  // Bytes written since the last MoveWrittenTo.
  size_t written_bytes() const { return out_.size(); }

  // The text written, or the first encoding error.
  Result<std::string> Finish() &&;

  // For a writer of a value whose shape is fixed (util/json_put.h): BeginRoom places the
  // separator due and makes room for at most `room` bytes of the value, which go where it
  // points; EndRoom(end) keeps what was written up to end. Nothing else may come between.
  char* BeginRoom(size_t room);
  void EndRoom(const char* end);
  // Keeps error as the writer's encoding error, unless an earlier one is kept.
  void Fail(Error error);

 private:
  // Writes the separator due before a new value.
  void BeforeValue();
  std::string out_;
  // One entry per open object or array: whether it already holds a member or element.
  std::vector<char> has_item_;  // 0 or 1
  bool after_key_ = false;      // a Key() was written and its value has not come yet
  std::optional<Error> error_;  // the first encoding error
};

}  // namespace trevolo
