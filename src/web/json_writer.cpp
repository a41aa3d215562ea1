/*
 * Builds JSON text by appending to a string. The Append functions write single scalars, while
 * JsonWriter supplies the commas, colons and brackets around them from one flag per open container
 * plus a flag for a key still waiting for its value. WriteStats and WriteActivity drive a writer
 * through a fixed list of fields, and the Encode functions run them on a fresh writer and return
 * its result. A value that JSON cannot hold does not stop the writing: the writer keeps the first
 * error, and Finish returns it in place of the text. Callers must pair Begin with End and put a
 * Key before each value in an object.
 */
#include "web/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace trevolo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Pads with zeros on the left up to width and never cuts a longer number: 7 with width 2 gives
// "07", and width 0 means no padding. The zeros go before any minus sign, so padded values must
// not be negative. The buffer holds any int64_t, which needs at most 20 characters.
void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// The length of the valid UTF-8 sequence starting at text[i], or 0 when the byte there does
// not begin one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, or a
// sequence cut short).
size_t ValidSequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  const size_t left = text.size() - i;
  // The k < left test comes first, so a sequence cut off by the end of the text fails without
  // reading past it. Some lead bytes narrow the range of the second byte.
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  if (b0 < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, so a second byte above 8F goes past the end of Unicode.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// ASCII that is written as it stands.
bool NeedsNoEscape(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void AppendJsonInt(std::string& out, int64_t value) { AppendDigits(out, value, 0); }

// Writes plain decimals for magnitudes from 1e-6 up to but not including 1e21, and an exponent
// outside that range. NaN and infinities return an error before anything is appended. Negative
// zero keeps its sign and comes out as "-0".
Status AppendJsonDouble(std::string& out, double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN", ErrorKind::kInvalidArgument);
  if (std::isinf(value)) {
    return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf",
                 ErrorKind::kInvalidArgument);
  }
  // The shortest digits that read back as the same double: "[-]d[.ddd]e(+|-)xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  // At most 17 significant digits.
  char digit_buf[24];
  size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  // Zero is excluded because it would pass the small-magnitude test and come out with an exponent.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // No padding here, so "1e-07" from std::to_chars becomes "1e-7".
    AppendDigits(out, std::abs(exp), 0);
    return OkStatus();
  }
  if (exp < 0) {
    out.append("0.");
    // 0.00123 has digits "123" and exp -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return OkStatus();
  }
  // Count of digits before the point. 1500 has digits "15" and exp 3, so two zeros fill it to
  // four; 12.5 has digits "125" and exp 1, so it splits into "12" and "5".
  const size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits.substr(0, int_len));
    out.push_back('.');
    out.append(digits.substr(int_len));
  }
  return OkStatus();
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy a run of bytes that stand for themselves in one piece.
    size_t run = i;
    while (run < text.size() && NeedsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      if (i == text.size()) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const size_t len = ValidSequenceLength(text, i);
      if (len == 0) {
        out.append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
      if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(text, i, len);
      }
      i += len;
      continue;
    }
    // clang-format off
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    // clang-format on
    ++i;
  }
  out.push_back('"');
}

// Writes a quoted RFC 3339 time. Both range checks come before the first append, so an error
// leaves out unchanged.
Status AppendJsonTime(std::string& out, const Timestamp& time) {
  const CivilTime wall = time.Wall();
  if (wall.year < 0 || wall.year > 9999) {
    return Error("json: time year outside of range [0,9999]", ErrorKind::kInvalidArgument);
  }
  // The offset is written in whole minutes; RFC 3339 has room for hours 00..23 only.
  const int32_t offset_minutes = time.utc_offset / 60;
  if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) {
    return Error("json: time zone offset outside of range [-23:59,+23:59]",
                 ErrorKind::kInvalidArgument);
  }
  out.push_back('"');
  AppendDigits(out, wall.year, 4);
  out.push_back('-');
  AppendDigits(out, wall.month, 2);
  out.push_back('-');
  AppendDigits(out, wall.day, 2);
  out.push_back('T');
  AppendDigits(out, wall.hour, 2);
  out.push_back(':');
  AppendDigits(out, wall.minute, 2);
  out.push_back(':');
  AppendDigits(out, wall.second, 2);
  if (wall.nanos != 0) {
    char frac[10];
    // Filling from the last digit keeps leading zeros: 5000000 ns becomes "005000000", trimmed to
    // ".005". The trimming loop stops because nanos is not zero.
    int32_t n = wall.nanos;
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (time.utc_offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is written separately so that hours and minutes are padded as positive numbers:
    // -19800 seconds is -330 minutes, giving "-05:30".
    out.push_back(offset_minutes < 0 ? '-' : '+');
    const int32_t m = std::abs(offset_minutes);
    AppendDigits(out, m / 60, 2);
    out.push_back(':');
    AppendDigits(out, m % 60, 2);
  }
  out.push_back('"');
  return OkStatus();
}

void JsonWriter::Reserve(size_t bytes) { out_.reserve(bytes); }

// Runs before each key and value. A value after a key needs no comma, since the key already placed
// it; otherwise a comma goes in when the innermost container has an item. At top level the stack
// is empty and nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_item_.empty()) {
    if (has_item_.back()) out_.push_back(',');
    has_item_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which must mark the new object as an item of its parent and not of
  // itself.
  has_item_.push_back(false);
}

// Needs an open container, as has_item_ must not be empty when popped.
void JsonWriter::EndObject() {
  out_.push_back('}');
  has_item_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_item_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  has_item_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  // Set last, because BeforeValue would clear it.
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
  // A failed value leaves nothing after its key, so the text is incomplete, but Finish will return
  // this error instead. Later errors do not replace the first.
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

// Moves the buffer out, so the writer is spent after this call.
Result<std::string> JsonWriter::Finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

void WriteStats(JsonWriter& w, const Stats& stats) {
  w.BeginObject();
  w.Key("total");
  w.Int(stats.Total);
  w.Key("downloaded");
  w.Int(stats.Downloaded);
  w.Key("missing");
  w.Int(stats.Missing);
  w.EndObject();
}

// One unsupported double or time in the record makes the whole result an error.
void WriteActivity(JsonWriter& w, const Activity& a) {
  w.BeginObject();
  w.Key("id");
  w.Int(a.ID);
  w.Key("activity_id");
  w.Int(a.ActivityID);
  w.Key("start_time");
  w.Time(a.StartTime);
  w.Key("activity_type");
  w.String(a.ActivityType);
  w.Key("duration");
  w.Int(a.Duration);
  w.Key("distance");
  w.Double(a.Distance);
  w.Key("max_heart_rate");
  w.Int(a.MaxHeartRate);
  w.Key("avg_heart_rate");
  w.Int(a.AvgHeartRate);
  w.Key("avg_power");
  w.Double(a.AvgPower);
  w.Key("calories");
  w.Int(a.Calories);
  w.Key("steps");
  w.Int(a.Steps);
  w.Key("elevation_gain");
  w.Double(a.ElevationGain);
  w.Key("start_latitude");
  w.Double(a.StartLatitude);
  w.Key("start_longitude");
  w.Double(a.StartLongitude);
  w.Key("filename");
  w.String(a.Filename);
  w.Key("file_type");
  w.String(a.FileType);
  w.Key("file_size");
  w.Int(a.FileSize);
  w.Key("downloaded");
  w.Bool(a.Downloaded);
  w.Key("created_at");
  w.Time(a.CreatedAt);
  w.Key("last_sync");
  w.Time(a.LastSync);
  w.EndObject();
}

Result<std::string> EncodeStats(const Stats& stats) {
  JsonWriter w;
  WriteStats(w, stats);
  return std::move(w).Finish();
}

Result<std::string> EncodeActivity(const Activity& activity) {
  JsonWriter w;
  WriteActivity(w, activity);
  return std::move(w).Finish();
}

// An empty list is encoded as null, not [], so readers must accept both null and an array. One bad
// activity fails the entire list.
Result<std::string> EncodeActivities(const std::vector<Activity>& activities) {
  JsonWriter w;
  if (activities.empty()) {
    w.Null();
  } else {
    // A record takes about 600 bytes.
    w.Reserve(activities.size() * 640);
    w.BeginArray();
    for (const Activity& a : activities) WriteActivity(w, a);
    w.EndArray();
  }
  return std::move(w).Finish();
}

}  // namespace trevolo
