#include "http/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "util/utf8.h"

namespace trevolo {
namespace {

// The formatters below write into a caller's buffer and return the end of what they wrote.
// Room they need at most:
constexpr size_t kMaxIntLength = 20;     // "-9223372036854775808"
constexpr size_t kMaxDoubleLength = 32;  // "-0.0000012345678901234567", "-1.2345678901234567e-308"
constexpr size_t kMaxTimeLength = 40;    // "\"YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+HH:MM\""
constexpr size_t kMaxEscapePerByte = 6;  // "\u00XX"

constexpr char kHex[] = "0123456789abcdef";

char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// value (0..99) as two digits.
char* Put2(char* p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

char* PutInt(char* p, int64_t value) { return std::to_chars(p, p + kMaxIntLength, value).ptr; }

// REQUIRES: value is finite.
char* PutDouble(char* p, double value) {
  if (value == 0) return PutText(p, std::signbit(value) ? "-0" : "0");
  // Below 2^53 a whole value is its own shortest form.
  constexpr double kExactIntegers = 9007199254740992.0;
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
  char digits[20];  // at most 17
  size_t n = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  ++s;  // 'e'
  const bool negative_exp = *s++ == '-';
  int exp = 0;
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
  if (exp < 0) {
    p = PutText(p, "0.");
    for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
    return PutText(p, std::string_view(digits, n));
  }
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

// The offset in whole minutes, or an error when the time cannot be written.
Result<int32_t> CheckTime(const Timestamp& time, const CivilTime& wall) {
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

// REQUIRES: CheckTime(time, wall) succeeded with offset_minutes.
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
    const int32_t m = std::abs(offset_minutes);
    p = Put2(p, m / 60);
    *p++ = ':';
    p = Put2(p, m % 60);
  }
  *p++ = '"';
  return p;
}

// ASCII that is written as it stands.
bool IsPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// REQUIRES: room for StringRoom(text.size()) bytes at p.
constexpr size_t StringRoom(size_t length) { return 2 + kMaxEscapePerByte * length; }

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
      if (i == text.size()) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const size_t len = Utf8SequenceLength(text, i);
      if (len == 0) {
        p = PutText(p, "\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
      if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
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

// Room for n more bytes at the end of out; Commit() cuts out back to what was written.
class Span {
 public:
  Span(std::string& out, size_t n) : out_(out), start_(out.size()) {
    out.resize(start_ + n);
    p = out.data() + start_;
  }
  void Commit() { out_.resize(static_cast<size_t>(p - out_.data())); }

  char* p;

 private:
  std::string& out_;
  const size_t start_;
};

}  // namespace

void AppendJsonInt(std::string& out, int64_t value) {
  char buf[kMaxIntLength];
  out.append(buf, static_cast<size_t>(PutInt(buf, value) - buf));
}

Status AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return DoubleError(value);
  char buf[kMaxDoubleLength];
  out.append(buf, static_cast<size_t>(PutDouble(buf, value) - buf));
  return OkStatus();
}

void AppendJsonString(std::string& out, std::string_view text) {
  Span span(out, StringRoom(text.size()));
  span.p = PutString(span.p, text);
  span.Commit();
}

Status AppendJsonTime(std::string& out, const Timestamp& time) {
  const CivilTime wall = time.Wall();
  Result<int32_t> offset_minutes = CheckTime(time, wall);
  if (!offset_minutes.ok()) return offset_minutes.error();
  char buf[kMaxTimeLength];
  out.append(buf, static_cast<size_t>(PutTime(buf, time, wall, *offset_minutes) - buf));
  return OkStatus();
}

void JsonWriter::Reserve(size_t bytes) { out_.reserve(bytes); }

Status JsonWriter::MoveWrittenTo(std::string& out) {
  if (error_) return *error_;
  if (out.empty()) {
    out.swap(out_);
  } else {
    out += out_;
  }
  out_.clear();
  return OkStatus();
}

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

void JsonWriter::Record(const Stats& stats) {
  BeforeValue();
  Span span(out_, 48 + 3 * kMaxIntLength);
  char*& p = span.p;
  p = PutText(p, "{\"total\":");
  p = PutInt(p, stats.Total);
  p = PutText(p, ",\"downloaded\":");
  p = PutInt(p, stats.Downloaded);
  p = PutText(p, ",\"missing\":");
  p = PutInt(p, stats.Missing);
  *p++ = '}';
  span.Commit();
}

// Written in one stretch of the output: the member names are fixed, so the room a record needs
// is known before it is written.
void JsonWriter::Record(const Activity& a) {
  const CivilTime walls[] = {a.StartTime.Wall(), a.CreatedAt.Wall(), a.LastSync.Wall()};
  const Timestamp* times[] = {&a.StartTime, &a.CreatedAt, &a.LastSync};
  int32_t offsets[3];
  for (int k = 0; k < 3; ++k) {
    Result<int32_t> offset = CheckTime(*times[k], walls[k]);
    if (!offset.ok()) {
      if (!error_) error_ = offset.error();
      return;
    }
    offsets[k] = *offset;
  }
  for (double d : {a.Distance, a.AvgPower, a.ElevationGain, a.StartLatitude, a.StartLongitude}) {
    if (!std::isfinite(d)) {
      if (!error_) error_ = DoubleError(d).error();
      return;
    }
  }

  BeforeValue();
  constexpr size_t kNamesRoom = 384;  // braces, member names, quotes, colons, commas: ~310
  Span span(out_, kNamesRoom + 9 * kMaxIntLength + 5 * kMaxDoubleLength + 3 * kMaxTimeLength +
                      StringRoom(a.ActivityType.size()) + StringRoom(a.Filename.size()) +
                      StringRoom(a.FileType.size()));
  char*& p = span.p;
  p = PutText(p, "{\"id\":");
  p = PutInt(p, a.ID);
  p = PutText(p, ",\"activity_id\":");
  p = PutInt(p, a.ActivityID);
  p = PutText(p, ",\"start_time\":");
  p = PutTime(p, a.StartTime, walls[0], offsets[0]);
  p = PutText(p, ",\"activity_type\":");
  p = PutString(p, a.ActivityType);
  p = PutText(p, ",\"duration\":");
  p = PutInt(p, a.Duration);
  p = PutText(p, ",\"distance\":");
  p = PutDouble(p, a.Distance);
  p = PutText(p, ",\"max_heart_rate\":");
  p = PutInt(p, a.MaxHeartRate);
  p = PutText(p, ",\"avg_heart_rate\":");
  p = PutInt(p, a.AvgHeartRate);
  p = PutText(p, ",\"avg_power\":");
  p = PutDouble(p, a.AvgPower);
  p = PutText(p, ",\"calories\":");
  p = PutInt(p, a.Calories);
  p = PutText(p, ",\"steps\":");
  p = PutInt(p, a.Steps);
  p = PutText(p, ",\"elevation_gain\":");
  p = PutDouble(p, a.ElevationGain);
  p = PutText(p, ",\"start_latitude\":");
  p = PutDouble(p, a.StartLatitude);
  p = PutText(p, ",\"start_longitude\":");
  p = PutDouble(p, a.StartLongitude);
  p = PutText(p, ",\"filename\":");
  p = PutString(p, a.Filename);
  p = PutText(p, ",\"file_type\":");
  p = PutString(p, a.FileType);
  p = PutText(p, ",\"file_size\":");
  p = PutInt(p, a.FileSize);
  p = PutText(p, a.Downloaded ? ",\"downloaded\":true" : ",\"downloaded\":false");
  p = PutText(p, ",\"created_at\":");
  p = PutTime(p, a.CreatedAt, walls[1], offsets[1]);
  p = PutText(p, ",\"last_sync\":");
  p = PutTime(p, a.LastSync, walls[2], offsets[2]);
  *p++ = '}';
  span.Commit();
}

Result<std::string> JsonWriter::Finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

Result<std::string> EncodeStats(const Stats& stats) {
  JsonWriter w;
  w.Record(stats);
  return std::move(w).Finish();
}

Result<std::string> EncodeActivity(const Activity& activity) {
  JsonWriter w;
  w.Record(activity);
  return std::move(w).Finish();
}

Result<std::string> EncodeActivities(const std::vector<Activity>& activities) {
  ActivityListEncoder list(activities.size());
  for (const Activity& a : activities) list.Add(a);
  return std::move(list).Finish();
}

void ActivityListEncoder::Start() {
  if (started_) return;
  started_ = true;
  // A record takes about 500 bytes; beyond a few thousand the text grows as it needs.
  constexpr size_t kRecordRoom = 512;
  constexpr size_t kMaxReserved = 4096;
  writer_.Reserve(std::min(expected_, kMaxReserved) * kRecordRoom);
  writer_.BeginArray();
}

Result<std::string> ActivityListEncoder::Finish() && {
  if (started_) {
    writer_.EndArray();
  } else {
    writer_.Null();
  }
  return std::move(writer_).Finish();
}

}  // namespace trevolo
