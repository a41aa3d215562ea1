/*
 * Turns single values into JSON text and strings them together into one document. The json::Put
 * functions write raw bytes at a pointer without checking for room, so each caller first provides
 * the maximum that json_put.h states. The AppendJson functions do this for a std::string, and
 * JsonWriter calls them after BeforeValue has placed any comma. Values that cannot be encoded are
 * refused before a byte of them is written, and JsonWriter keeps the first such error, which then
 * blocks the text from being handed out.
 */
#include "util/json_writer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "util/json_put.h"
#include "util/utf8.h"

namespace trevolo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// value (0..99) as two digits.
char* Put2(char* p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// ASCII that is written as it stands.
bool IsPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

char* PutDouble(char* p, double value) {
  // Zero is handled before the integer path, where the cast to int64_t would lose the sign of -0.
  if (value == 0) return PutText(p, std::signbit(value) ? "-0" : "0");
  // Below 2^53 a whole value is its own shortest form.
  constexpr double kExactIntegers = 9007199254740992.0;
  // The bound also keeps the cast defined, since converting a double beyond the int64_t range is
  // undefined behaviour.
  if (std::fabs(value) < kExactIntegers) {
    const auto whole = static_cast<int64_t>(value);
    if (static_cast<double>(whole) == value) return PutInt(p, whole);
  }
  // The shortest digits that read back as the same double: "[-]d[.ddd]e(+|-)x[x[x]]".
  char sci[kMaxDoubleLength];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[20] = {};  // at most 17
  // The digits are collected without their point, and exp tells where it belongs: 1234.5 arrives
  // as "1.2345e+03" and gives digits "12345", n = 5, exp = 3.
  size_t n = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  ++s;  // 'e'
  const bool negative_exp = *s++ == '-';
  int exp = 0;
  // Reading the exponent as a number drops the padding of to_chars, which writes at least two
  // digits: "1e-07" ends up as "1e-7".
  for (; s < end; ++s) exp = exp * 10 + (*s - '0');
  if (negative_exp) exp = -exp;

  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = PutText(p, std::string_view(digits + 1, n - 1));
    }
    *p++ = 'e';
    *p++ = negative_exp ? '-' : '+';
    return PutInt(p, std::abs(exp));
  }
  // Below one, -exp - 1 zeros follow the point: 0.00015 has digits "15" and exp -4, so three zeros
  // come before "15".
  if (exp < 0) {
    p = PutText(p, "0.");
    for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
    return PutText(p, std::string_view(digits, n));
  }
  // The integer part has exp + 1 digits. 1234.5 puts four of its five before the point;
  // 12345678901234567000 has 17 digits but needs 20, so three zeros are added.
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (n <= int_len) {
    p = PutText(p, std::string_view(digits, n));
    for (size_t k = n; k < int_len; ++k) *p++ = '0';
    return p;
  }
  p = PutText(p, std::string_view(digits, int_len));
  *p++ = '.';
  return PutText(p, std::string_view(digits + int_len, n - int_len));
}

Status DoubleError(double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN", ErrorKind::kInvalidArgument);
  return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf",
               ErrorKind::kInvalidArgument);
}

Result<int32_t> CheckTime(const Timestamp& time, const CivilTime& wall) {
  // PutTime writes the year as two pairs of digits, which works only for 0 to 9999.
  if (wall.year < 0 || wall.year > 9999) {
    return Error("json: time year outside of range [0,9999]", ErrorKind::kInvalidArgument);
  }
  // RFC 3339 has room for offsets of hours 00..23 only.
  const int32_t offset_minutes = time.utc_offset / 60;
  if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) {
    return Error("json: time zone offset outside of range [-23:59,+23:59]",
                 ErrorKind::kInvalidArgument);
  }
  return offset_minutes;
}

char* PutTime(char* p, const Timestamp& time, const CivilTime& wall, int32_t offset_minutes) {
  *p++ = '"';
  p = Put2(p, static_cast<int>(wall.year / 100));
  p = Put2(p, static_cast<int>(wall.year % 100));
  *p++ = '-';
  p = Put2(p, wall.month);
  *p++ = '-';
  p = Put2(p, wall.day);
  *p++ = 'T';
  p = Put2(p, wall.hour);
  *p++ = ':';
  p = Put2(p, wall.minute);
  *p++ = ':';
  p = Put2(p, wall.second);
  if (wall.nanos != 0) {
    *p++ = '.';
    int32_t n = wall.nanos;
    // Digits come out lowest first, so all nine places are filled from the right, then trailing
    // zeros are cut: 120000000 ns becomes ".12". The cut stops because nanos is not zero here.
    for (int k = 8; k >= 0; --k) {
      p[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (p[len - 1] == '0') --len;
    p += len;
  }
  if (time.utc_offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset_minutes < 0 ? '-' : '+';
    // The sign is already written, so hours and minutes come from the absolute value: -330 gives
    // "-05:30".
    const int32_t m = std::abs(offset_minutes);
    p = Put2(p, m / 60);
    *p++ = ':';
    p = Put2(p, m % 60);
  }
  *p++ = '"';
  return p;
}

char* PutString(char* p, std::string_view text) {
  *p++ = '"';
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that stand for themselves, copied in one piece.
    size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      p = PutText(p, text.substr(i, run - i));
      i = run;
      // The run may have reached the end, and text[i] below must not be read there.
      if (i == text.size()) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        // Only one byte is skipped, so decoding resumes at the very next byte and a valid
        // character after a bad byte is kept. Six bytes for one is the worst case StringRoom
        // allows for.
        p = PutText(p, "\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
      if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // The mask in the condition ignores the lowest bit, so A8 and A9 both get here and are
        // told apart now.
        p = PutText(p, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        p = PutText(p, text.substr(i, len));
      }
      i += len;
      continue;
    }
    // clang-format off
    switch (b) {
      case '"': p = PutText(p, "\\\""); break;
      case '\\': p = PutText(p, "\\\\"); break;
      case '\n': p = PutText(p, "\\n"); break;
      case '\r': p = PutText(p, "\\r"); break;
      case '\t': p = PutText(p, "\\t"); break;
      case '\b': p = PutText(p, "\\b"); break;
      case '\f': p = PutText(p, "\\f"); break;
      case '<': p = PutText(p, "\\u003c"); break;
      case '>': p = PutText(p, "\\u003e"); break;
      case '&': p = PutText(p, "\\u0026"); break;
      default:  // the other controls below 0x20
        p = PutText(p, "\\u00");
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 0xF];
    }
    // clang-format on
    ++i;
  }
  *p++ = '"';
  return p;
}

}  // namespace trevolo::json

namespace trevolo {
namespace {

// Room for n more bytes at the end of out; Commit() cuts out back to what was written.
class Span {
 public:
  // p points into out's own buffer, so out must not be changed by other means until Commit().
  Span(std::string& out, size_t n) : out_(out), start_(out.size()) {
    out.resize(start_ + n);
    p = out.data() + start_;
  }
  // p must have been moved to the end of the written bytes first; the unused rest of the room is
  // cut off.
  void Commit() { out_.resize(static_cast<size_t>(p - out_.data())); }

  char* p;

 private:
  std::string& out_;
  const size_t start_;
};

}  // namespace

void AppendJsonInt(std::string& out, int64_t value) {
  char buf[json::kMaxIntLength];
  out.append(buf, static_cast<size_t>(json::PutInt(buf, value) - buf));
}

Status AppendJsonDouble(std::string& out, double value) {
  // Checked before anything is appended, which keeps out unchanged on an error.
  if (!std::isfinite(value)) return json::DoubleError(value);
  char buf[json::kMaxDoubleLength];
  out.append(buf, static_cast<size_t>(json::PutDouble(buf, value) - buf));
  return OkStatus();
}

void AppendJsonString(std::string& out, std::string_view text) {
  // Sized for the worst case, every byte escaped, so PutString needs no checks while it writes.
  Span span(out, json::StringRoom(text.size()));
  span.p = json::PutString(span.p, text);
  span.Commit();
}

Status AppendJsonTime(std::string& out, const Timestamp& time) {
  const CivilTime wall = time.Wall();
  Result<int32_t> offset_minutes = json::CheckTime(time, wall);
  if (!offset_minutes.ok()) return offset_minutes.error();
  char buf[json::kMaxTimeLength];
  out.append(buf, static_cast<size_t>(json::PutTime(buf, time, wall, *offset_minutes) - buf));
  return OkStatus();
}

void JsonWriter::Reserve(size_t bytes) { out_.reserve(bytes); }

Status JsonWriter::MoveWrittenTo(std::string& out) {
  if (error_) return *error_;
  if (out.empty()) {
    // Swapping hands the text over without copying and leaves the writer with out's former buffer
    // to reuse.
    out.swap(out_);
  } else {
    out += out_;
  }
  // Only the text is cleared. has_item_ and after_key_ stay, so after "[1" was moved out the next
  // element still starts with a comma.
  out_.clear();
  return OkStatus();
}

// A value after a key gets no comma, because Key() already placed the one due before the member.
// Otherwise the innermost open container decides: its first item only sets the flag, later ones
// get a comma. At the top level has_item_ is empty and nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_item_.empty()) {
    if (has_item_.back()) out_.push_back(',');
    has_item_.back() = 1;
  }
}

void JsonWriter::BeginObject() {
  // Must run before the push, so that the new object counts as an item of its parent and not of
  // itself.
  BeforeValue();
  out_.push_back('{');
  has_item_.push_back(0);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  has_item_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_item_.push_back(0);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  has_item_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  // Set only after BeforeValue, which would otherwise take the key itself for the awaited value
  // and leave out its comma.
  after_key_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendJsonInt(out_, value);
}

void JsonWriter::Double(double value) {
  BeforeValue();
  Status s = AppendJsonDouble(out_, value);
  // The separator is already in out_ without its value, but the kept error stops MoveWrittenTo and
  // Finish from giving that text out.
  if (!s.ok() && !error_) error_ = s.error();
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Time(const Timestamp& time) {
  BeforeValue();
  Status s = AppendJsonTime(out_, time);
  if (!s.ok() && !error_) error_ = s.error();
}

char* JsonWriter::BeginRoom(size_t room) {
  BeforeValue();
  const size_t start = out_.size();
  out_.resize(start + room);
  // Taken after the resize, which may move the buffer. The pointer holds only until out_ changes
  // again.
  return out_.data() + start;
}

// end must point into the room that BeginRoom returned, as the new length is its distance from the
// start of out_.
void JsonWriter::EndRoom(const char* end) { out_.resize(static_cast<size_t>(end - out_.data())); }

void JsonWriter::Fail(Error error) {
  if (!error_) error_ = std::move(error);
}

Result<std::string> JsonWriter::Finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace trevolo
