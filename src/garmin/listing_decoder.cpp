#include "garmin/listing_decoder.h"

#include <fmt/format.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/json_nesting.h"
#include "util/utf8.h"

namespace trevolo {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the UTF-8 sequence at s[i] to out, or U+FFFD for a byte that starts none; returns
// the index after what was read.
size_t AppendUtf8Sequence(std::string_view s, size_t i, std::string& out) {
  const size_t len = Utf8SequenceLength(s, i);
  if (len == 0) {
    out.append(kReplacement);
    return i + 1;
  }
  out.append(s.substr(i, len));
  return i + len;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// t is exactly one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && IsAsciiDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A JSON number whose value lies beyond the range of a double, read as the parser reads it
// (strtod with the locale's decimal point).
bool IsBeyondDouble(std::string_view t) {
  std::string text(t);
  const char point = *std::localeconv()->decimal_point;
  for (char& c : text) {
    if (c == '.') c = point;
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isinf(v);
}

// A number of the body that is beyond the range of a double.
struct HugeNumber {
  size_t index;      // its place among the body's numbers, from 0
  std::string text;  // as written
};

struct Prepared {
  std::string text;
  std::vector<HugeNumber> huge_numbers;  // in order of index
};

// The JSON parser refuses ill-formed UTF-8 and unpaired surrogate escapes inside strings;
// the listing takes both and reads them as U+FFFD. This pass rewrites them before parsing:
// ill-formed bytes become U+FFFD (outside strings they stay a syntax error either way), and an
// unpaired "\uD800".."\uDFFF" escape inside a string becomes "\uFFFD".
// The parser also stops at a number beyond the range of a double wherever it stands, while
// such a number in a member that no field takes is ignored like any other value: the pass
// hands the parser "0" in its place and notes it, and the decoder refuses it where it counts.
Prepared PrepareForParser(std::string_view s) {
  Prepared prepared;
  std::string& out = prepared.text;
  out.reserve(s.size());
  bool in_string = false;
  size_t numbers = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string && (c == '-' || IsAsciiDigit(c))) {
      size_t end = i + 1;
      while (end < s.size() && (IsAsciiDigit(s[end]) || s[end] == '.' || s[end] == 'e' ||
                                s[end] == 'E' || s[end] == '+' || s[end] == '-')) {
        ++end;
      }
      const std::string_view token = s.substr(i, end - i);
      if (IsJsonNumber(token) && IsBeyondDouble(token)) {
        prepared.huge_numbers.push_back({numbers, std::string(token)});
        out += '0';
      } else {
        out.append(token);
      }
      ++numbers;
      i = end;
      continue;
    }
    if (in_string && c == '\\') {
      const int unit = EscapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const int next = unit <= 0xDBFF ? EscapedUnit(s, i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      out += c;
      ++i;
      if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
        out += s[i];  // the escaped character, '"' and '\\' included
        ++i;
      }
      continue;
    }
    if (c == '"') in_string = !in_string;
    i = AppendUtf8Sequence(s, i, out);
  }
  return prepared;
}

// Letter case folded the way member names are compared: ASCII letters, plus the two non-ASCII
// letters whose simple case folding is an ASCII letter (U+017F long s, U+212A Kelvin sign).
std::string FoldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += AsciiLower(s[i]);
    }
  }
  return out;
}

enum class FieldType { kInt, kDouble, kText, kObject };

struct Field {
  std::string_view name;  // JSON member name
  FieldType type;
  int64_t GarminActivity::*int_member = nullptr;
  double GarminActivity::*double_member = nullptr;
  std::string GarminActivity::*text_member = nullptr;
};

const std::vector<Field>& Fields() {
  static const std::vector<Field> kFields = {
      {"activityId", FieldType::kInt, &GarminActivity::ActivityID},
      {"activityName", FieldType::kText, nullptr, nullptr, &GarminActivity::ActivityName},
      {"startTimeLocal", FieldType::kText, nullptr, nullptr, &GarminActivity::StartTimeLocal},
      {"activityType", FieldType::kObject},
      {"distance", FieldType::kDouble, nullptr, &GarminActivity::Distance},
      {"duration", FieldType::kDouble, nullptr, &GarminActivity::Duration},
      {"maxHR", FieldType::kInt, &GarminActivity::MaxHR},
      {"avgHR", FieldType::kInt, &GarminActivity::AvgHR},
      {"avgPower", FieldType::kDouble, nullptr, &GarminActivity::AvgPower},
      {"calories", FieldType::kInt, &GarminActivity::Calories},
      {"startLatitude", FieldType::kDouble, nullptr, &GarminActivity::StartLatitude},
      {"startLongitude", FieldType::kDouble, nullptr, &GarminActivity::StartLongitude},
      {"steps", FieldType::kInt, &GarminActivity::Steps},
      {"elevationGain", FieldType::kDouble, nullptr, &GarminActivity::ElevationGain},
      {"elevationLoss", FieldType::kDouble, nullptr, &GarminActivity::ElevationLoss},
      {"avgTemperature", FieldType::kDouble, nullptr, &GarminActivity::AvgTemperature},
      {"minTemperature", FieldType::kDouble, nullptr, &GarminActivity::MinTemperature},
      {"maxTemperature", FieldType::kDouble, nullptr, &GarminActivity::MaxTemperature},
  };
  return kFields;
}

const Field* FindField(std::string_view key) {
  for (const Field& f : Fields()) {
    if (f.name == key) return &f;
  }
  static const std::vector<std::string> kFoldedNames = [] {
    std::vector<std::string> names;
    for (const Field& f : Fields()) names.push_back(FoldName(f.name));
    return names;
  }();
  const std::string folded = FoldName(key);
  for (size_t i = 0; i < kFoldedNames.size(); ++i) {
    if (kFoldedNames[i] == folded) return &Fields()[i];
  }
  return nullptr;
}

bool IsActivityListName(std::string_view key) { return FoldName(key) == "activitylist"; }

const char* TypeText(FieldType t) {
  switch (t) {
    case FieldType::kInt:
      return "a 64-bit integer";
    case FieldType::kDouble:
      return "a number";
    case FieldType::kText:
      return "a string";
    case FieldType::kObject:
      return "an object";
  }
  return "";
}

// Receives the parser's events and fills a responseStruct. Any handler returning false stops
// the parse; error_ then says why.
class ListingSax {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit ListingSax(const std::vector<HugeNumber>& huge_numbers) : huge_numbers_(huge_numbers) {}

  responseStruct& result() { return result_; }
  const std::optional<Error>& error() const { return error_; }

  bool null() {
    if (Skipping()) return true;
    if (!type_stack_.empty()) return AddToType(json(nullptr));
    switch (Slot()) {
      case SlotKind::kTop:
        return true;  // a null listing: no activities
      case SlotKind::kEnvelopeList:
        result_.ActivityList.clear();
        return true;
      case SlotKind::kListElement:
        result_.ActivityList.emplace_back();
        return true;
      case SlotKind::kActivityField:
        if (field_->type == FieldType::kObject) Current().ActivityType.reset();
        return true;  // null leaves every other field as it is
      case SlotKind::kIgnored:
        return true;
    }
    return true;
  }

  bool boolean(bool v) {
    if (Skipping()) return true;
    if (!type_stack_.empty()) return AddToType(json(v));
    return Mismatch("boolean");
  }

  bool number_integer(json::number_integer_t v) {
    const HugeNumber* huge = NextNumber();
    if (Skipping()) return true;
    if (huge != nullptr) return BeyondDouble(*huge);
    if (!type_stack_.empty()) return AddToType(json(static_cast<double>(v)));
    if (Slot() == SlotKind::kActivityField) {
      if (field_->type == FieldType::kInt) {
        Current().*(field_->int_member) = v;
        return true;
      }
      if (field_->type == FieldType::kDouble) {
        Current().*(field_->double_member) = static_cast<double>(v);
        return true;
      }
    }
    return Mismatch("number");
  }

  bool number_unsigned(json::number_unsigned_t v) {
    const HugeNumber* huge = NextNumber();
    if (Skipping()) return true;
    if (huge != nullptr) return BeyondDouble(*huge);
    if (!type_stack_.empty()) return AddToType(json(static_cast<double>(v)));
    if (Slot() == SlotKind::kActivityField) {
      if (field_->type == FieldType::kInt) {
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail(fmt::format("number {} for \"{}\" is out of the range of {}", v, field_->name,
                                  TypeText(FieldType::kInt)));
        }
        Current().*(field_->int_member) = static_cast<int64_t>(v);
        return true;
      }
      if (field_->type == FieldType::kDouble) {
        Current().*(field_->double_member) = static_cast<double>(v);
        return true;
      }
    }
    return Mismatch("number");
  }

  bool number_float(json::number_float_t v, const string_t& text) {
    const HugeNumber* huge = NextNumber();
    if (Skipping()) return true;
    if (huge != nullptr) return BeyondDouble(*huge);
    if (!type_stack_.empty()) return AddToType(json(v));
    if (Slot() == SlotKind::kActivityField) {
      if (field_->type == FieldType::kDouble) {
        Current().*(field_->double_member) = v;
        return true;
      }
      if (field_->type == FieldType::kInt) {
        // The parser hands over as floating point both numbers written with a fraction or an
        // exponent and integers too large for 64 bits; neither fits an integer field.
        const bool integral_text = text.find_first_of(".eE") == std::string::npos;
        return Fail(fmt::format("number {} for \"{}\" is {} {}", text, field_->name,
                                integral_text ? "out of the range of" : "not",
                                TypeText(FieldType::kInt)));
      }
    }
    return Mismatch("number");
  }

  bool string(string_t& v) {
    if (Skipping()) return true;
    if (!type_stack_.empty()) return AddToType(json(std::move(v)));
    if (Slot() == SlotKind::kActivityField && field_->type == FieldType::kText) {
      Current().*(field_->text_member) = std::move(v);
      return true;
    }
    return Mismatch("string");
  }

  bool binary(binary_t&) { return Fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (!Deeper()) return false;
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    if (!type_stack_.empty()) return OpenInType(json::object());
    switch (Slot()) {
      case SlotKind::kTop:
        frames_.push_back(Frame::kEnvelope);
        pending_ = Pending::kNone;
        return true;
      case SlotKind::kListElement:
        result_.ActivityList.emplace_back();
        frames_.push_back(Frame::kActivity);
        pending_ = Pending::kNone;
        return true;
      case SlotKind::kActivityField:
        if (field_->type == FieldType::kObject) {
          Current().ActivityType = json::object();
          type_stack_.push_back(&*Current().ActivityType);
          return true;
        }
        return Mismatch("object");
      case SlotKind::kIgnored:
        skip_depth_ = 1;
        return true;
      case SlotKind::kEnvelopeList:
        return Mismatch("object");
    }
    return true;
  }

  bool end_object() {
    --depth_;
    if (Skipping()) {
      --skip_depth_;
      return true;
    }
    if (!type_stack_.empty()) {
      type_stack_.pop_back();
      return true;
    }
    frames_.pop_back();
    pending_ = Pending::kNone;
    return true;
  }

  bool start_array(std::size_t) {
    if (!Deeper()) return false;
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    if (!type_stack_.empty()) return OpenInType(json::array());
    switch (Slot()) {
      case SlotKind::kEnvelopeList:
        result_.ActivityList.clear();
        frames_.push_back(Frame::kList);
        return true;
      case SlotKind::kIgnored:
        skip_depth_ = 1;
        return true;
      default:
        return Mismatch("array");
    }
  }

  bool end_array() {
    --depth_;
    if (Skipping()) {
      --skip_depth_;
      return true;
    }
    if (!type_stack_.empty()) {
      type_stack_.pop_back();
      return true;
    }
    frames_.pop_back();  // the activity list
    pending_ = Pending::kNone;
    return true;
  }

  bool key(string_t& k) {
    if (Skipping()) return true;
    if (!type_stack_.empty()) {
      type_key_ = std::move(k);
      return true;
    }
    if (frames_.back() == Frame::kEnvelope) {
      pending_ = IsActivityListName(k) ? Pending::kList : Pending::kIgnored;
    } else {
      field_ = FindField(k);
      pending_ = field_ != nullptr ? Pending::kField : Pending::kIgnored;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = Error(ex.what(), ErrorKind::kDecode);
    return false;
  }

 private:
  enum class Frame { kEnvelope, kList, kActivity };
  enum class Pending { kNone, kList, kField, kIgnored };
  enum class SlotKind { kTop, kEnvelopeList, kListElement, kActivityField, kIgnored };

  // Where the value now arriving goes.
  SlotKind Slot() const {
    if (frames_.empty()) return SlotKind::kTop;
    switch (frames_.back()) {
      case Frame::kList:
        return SlotKind::kListElement;
      case Frame::kEnvelope:
        return pending_ == Pending::kList ? SlotKind::kEnvelopeList : SlotKind::kIgnored;
      case Frame::kActivity:
        return pending_ == Pending::kField ? SlotKind::kActivityField : SlotKind::kIgnored;
    }
    return SlotKind::kIgnored;
  }

  bool Skipping() const { return skip_depth_ > 0; }

  // One level further into arrays and objects; false (with the error) past the bound, so that
  // no value nested without end is built, copied or kept.
  bool Deeper() {
    if (++depth_ <= kMaxJsonNesting) return true;
    return Fail(JsonNestingError());
  }

  // Counts one number of the body; the note of the preparing pass when it was beyond a double.
  const HugeNumber* NextNumber() {
    const size_t index = numbers_seen_++;
    if (next_huge_ < huge_numbers_.size() && huge_numbers_[next_huge_].index == index) {
      return &huge_numbers_[next_huge_++];
    }
    return nullptr;
  }

  // A number beyond the range of a double, arriving outside a skipped value.
  bool BeyondDouble(const HugeNumber& huge) {
    if (!type_stack_.empty()) {
      return Fail(
          fmt::format("number {} in \"activityType\" is out of the range of a double", huge.text));
    }
    if (Slot() == SlotKind::kActivityField &&
        (field_->type == FieldType::kInt || field_->type == FieldType::kDouble)) {
      return Fail(
          fmt::format("number {} for \"{}\" is out of the range of {}", huge.text, field_->name,
                      field_->type == FieldType::kInt ? TypeText(FieldType::kInt) : "a double"));
    }
    return Mismatch("number");  // ignored where no field takes it
  }

  GarminActivity& Current() { return result_.ActivityList.back(); }

  bool AddToType(json v) {
    json& top = *type_stack_.back();
    if (top.is_object()) {
      top[type_key_] = std::move(v);
    } else {
      top.push_back(std::move(v));
    }
    return true;
  }

  bool OpenInType(json container) {
    json& top = *type_stack_.back();
    json* child;
    if (top.is_object()) {
      child = &(top[type_key_] = std::move(container));
    } else {
      top.push_back(std::move(container));
      child = &top.back();
    }
    type_stack_.push_back(child);
    return true;
  }

  bool Mismatch(const char* got) {
    switch (Slot()) {
      case SlotKind::kTop:
        return Fail(fmt::format("{} given for the listing, which must be an object", got));
      case SlotKind::kEnvelopeList:
        return Fail(fmt::format("{} given for \"activityList\", which must be an array", got));
      case SlotKind::kListElement:
        return Fail(fmt::format(
            "{} given as an element of \"activityList\", which must be an object", got));
      case SlotKind::kActivityField:
        return Fail(fmt::format("{} given for \"{}\", which takes {}", got, field_->name,
                                TypeText(field_->type)));
      case SlotKind::kIgnored:
        return true;
    }
    return true;
  }

  bool Fail(const std::string& text) {
    error_ = Error("cannot decode activity listing: " + text, ErrorKind::kDecode);
    return false;
  }

  const std::vector<HugeNumber>& huge_numbers_;
  size_t numbers_seen_ = 0;  // number events so far
  size_t next_huge_ = 0;     // the first entry of huge_numbers_ not yet reached
  responseStruct result_;
  std::optional<Error> error_;
  std::vector<Frame> frames_;
  Pending pending_ = Pending::kNone;
  const Field* field_ = nullptr;   // the field of the pending member when pending_ == kField
  int skip_depth_ = 0;             // > 0 while inside a value that no field takes
  int depth_ = 0;                  // arrays and objects open around the value now arriving
  std::vector<json*> type_stack_;  // containers of the "activityType" object being built
  std::string type_key_;
};

}  // namespace

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    i = AppendUtf8Sequence(s, i, out);
  }
  return out;
}

Result<responseStruct> DecodeListing(std::string_view body) {
  // The parser would skip a leading byte order mark; JSON text has none.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error("cannot decode activity listing: invalid byte order mark before the value",
                 ErrorKind::kDecode);
  }
  try {
    const Prepared prepared = PrepareForParser(body);
    const std::string& text = prepared.text;
    ListingSax sax(prepared.huge_numbers);
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json,
                                    /*strict=*/false);
    if (!ok || sax.error()) {
      if (sax.error()) return *sax.error();
      return Error("cannot decode activity listing", ErrorKind::kDecode);
    }
    return std::move(sax.result());
  } catch (const std::exception& e) {
    return Error(std::string("cannot decode activity listing: ") + e.what(), ErrorKind::kDecode);
  }
}

}  // namespace trevolo
