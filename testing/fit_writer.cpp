/*
 * Definition and data records are appended as bytes to one growing buffer, and a finishing call
 * puts a file header in front and a checksum behind. Each definition is also remembered under its
 * local type, because the field sizes and byte order it sets decide how later data records are
 * laid out; a data record without an earlier definition throws. BuildActivityFile drives this
 * writer to turn a spec into a complete activity file, computing its samples from the second count
 * alone, so that equal specs give equal bytes.
 */
#include "testing/fit_writer.h"

#include <algorithm>
#include <stdexcept>

namespace trevolo::testing {

namespace {

// Writes the low `size` bytes of the value: 0x1234 in two bytes gives 12 34 big-endian and 34 12
// little-endian. Positions past the eighth byte become zero, since shifting a 64-bit value by 64
// or more is undefined.
void PutInt(std::string& out, uint64_t value, std::size_t size, bool big_endian) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = big_endian ? (size - 1 - i) : i;
    out += static_cast<char>(shift < 8 ? (value >> (8 * shift)) & 0xFF : 0);
  }
}

void PutLe16(std::string& out, uint16_t v) { PutInt(out, v, 2, false); }
void PutLe32(std::string& out, uint32_t v) { PutInt(out, v, 4, false); }

// The size byte, data size and checksum follow the options, so a test can make them disagree with
// the real content. The multi-byte header numbers stay little-endian even when the records are
// big-endian.
std::string Header(const FitHeaderOptions& o, uint32_t data_size) {
  std::string h;
  h += static_cast<char>(o.size);
  h += static_cast<char>(o.protocol_version);
  PutLe16(h, o.profile_version);
  PutLe32(h, o.data_size.value_or(data_size));
  std::string type = o.data_type;
  type.resize(4, '\0');
  h += type;
  // The checksum covers just the 12 bytes built so far, so it has to be computed before it is
  // appended. With header_crc off a zero is stored instead, and a size above 14 is filled up with
  // zeros.
  if (o.size >= 14) {
    const uint16_t crc = o.header_crc ? FitCrc(h) : 0;
    PutLe16(h, crc);
    h.resize(o.size, '\0');
  }
  return h;
}

}  // namespace

// Bitwise CRC-16, lowest bit first, with no final inversion. Passing an earlier result as `crc`
// continues it over further bytes. Starting from 0, the single byte 0x01 gives 0xC0C1.
uint16_t FitCrc(std::string_view bytes, uint16_t crc) {
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Clears the optional summary values, so that a session built from the result holds no more than
// its timestamp, sport and, if the spec has one, sub-sport.
FitSessionValues FitSessionValues::None() {
  FitSessionValues v;
  v.start_time.reset();
  v.total_timer_time.reset();
  v.total_distance.reset();
  v.total_calories.reset();
  v.avg_heart_rate.reset();
  v.max_heart_rate.reset();
  v.avg_power.reset();
  v.total_ascent.reset();
  v.total_descent.reset();
  return v;
}

// Only the low four bits of `local` count. Defining a local type again replaces its layout for the
// data records that follow; those already written keep their bytes.
FitWriter& FitWriter::Define(uint8_t local, uint16_t global, std::vector<FitFieldDef> fields,
                             bool big_endian, std::vector<FitDevFieldDef> dev_fields) {
  uint8_t header = 0x40 | (local & 0x0F);
  // This bit tells a reader that a developer field list follows the normal one, so it must be set
  // exactly when that list is written below.
  if (!dev_fields.empty()) header |= 0x20;
  records_ += static_cast<char>(header);
  records_ += '\0';  // reserved
  records_ += static_cast<char>(big_endian ? 1 : 0);
  PutInt(records_, global, 2, big_endian);
  records_ += static_cast<char>(fields.size());
  for (const FitFieldDef& f : fields) {
    records_ += static_cast<char>(f.num);
    records_ += static_cast<char>(f.size);
    records_ += static_cast<char>(f.base_type);
  }
  Definition def;
  def.big_endian = big_endian;
  if (!dev_fields.empty()) {
    records_ += static_cast<char>(dev_fields.size());
    for (const FitDevFieldDef& f : dev_fields) {
      records_ += static_cast<char>(f.num);
      records_ += static_cast<char>(f.size);
      records_ += static_cast<char>(f.dev_index);
      // The total is kept because WriteValues fits the developer bytes of each data record to it.
      def.dev_size += f.size;
    }
  }
  def.fields = std::move(fields);
  defs_[local & 0x0F] = std::move(def);
  return *this;
}

// Values are matched to fields by position, so their number must equal that of the definition.
// Byte values are cut or zero-padded to the field size and never swapped; numbers follow the
// definition's byte order.
void FitWriter::WriteValues(const Definition& def, const std::vector<FitValue>& values,
                            std::string_view dev_bytes) {
  if (values.size() != def.fields.size()) throw std::logic_error("FitWriter: value count");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FitFieldDef& f = def.fields[i];
    const FitValue& v = values[i];
    if (v.is_bytes) {
      std::string bytes = v.bytes;
      bytes.resize(f.size, '\0');
      records_ += bytes;
    } else {
      // An integer fills one element of the base type's width; further elements of an array
      // repeat it.
      static constexpr uint8_t kWidths[] = {1, 1, 1, 2, 2, 4, 4, 1, 4, 8, 1, 2, 4, 1, 8, 8, 8};
      // The low five bits of a base type are its index in the width table: 0x84 gives 4, hence two
      // bytes. Numbers beyond the table count as one byte wide.
      const unsigned number = f.base_type & 0x1F;
      std::size_t width = number < 17 ? kWidths[number] : 1;
      // A field smaller than its base type gets the number in the field's own size, keeping the
      // low bytes.
      if (width > f.size || width == 0) width = f.size;
      std::size_t written = 0;
      // A five-byte field of a two-byte type gets the number twice, then one zero byte.
      while (written + width <= f.size) {
        PutInt(records_, v.number, width, def.big_endian);
        written += width;
      }
      records_.append(f.size - written, '\0');
    }
  }
  // Cut or padded to the defined total, so a record keeps its declared length whatever the caller
  // passes; with no developer fields nothing is written.
  std::string dev(dev_bytes);
  dev.resize(def.dev_size, '\0');
  records_ += dev;
}

FitWriter& FitWriter::Data(uint8_t local, const std::vector<FitValue>& values,
                           std::string_view dev_bytes) {
  records_ += static_cast<char>(local & 0x0F);
  auto it = defs_.find(local & 0x0F);
  if (it == defs_.end()) throw std::logic_error("FitWriter: no definition for local type");
  WriteValues(it->second, values, dev_bytes);
  return *this;
}

// The header byte has room for local types 0 to 3 and a five-bit time offset: type 3 with offset 5
// gives 0xE5. Developer fields in the definition, if there are any, are filled with zeros.
FitWriter& FitWriter::CompressedData(uint8_t local, uint8_t time_offset,
                                     const std::vector<FitValue>& values) {
  records_ += static_cast<char>(0x80 | ((local & 0x03) << 5) | (time_offset & 0x1F));
  auto it = defs_.find(local & 0x03);
  if (it == defs_.end()) throw std::logic_error("FitWriter: no definition for local type");
  WriteValues(it->second, values, {});
  return *this;
}

// The bytes go in unchecked and count towards the data size and file checksum, but a definition
// among them is not remembered for later Data calls.
FitWriter& FitWriter::Raw(std::string_view bytes) {
  records_ += bytes;
  return *this;
}

std::string FitWriter::FinishWithoutCrc(const FitHeaderOptions& options) const {
  return Header(options, static_cast<uint32_t>(records_.size())) + records_;
}

// The checksum covers header and records and is stored low byte first. The writer itself is
// unchanged, so it can be finished again with other options.
std::string FitWriter::Finish(const FitHeaderOptions& options) const {
  std::string file = FinishWithoutCrc(options);
  PutLe16(file, FitCrc(file));
  return file;
}

std::string BuildActivityFile(const ActivityFileSpec& spec) {
  using namespace fit_base;
  const bool be = spec.big_endian;
  FitWriter w;
  const uint32_t t0 = spec.start_time;

  // Without a serial number the field is left out of the definition altogether, not written as an
  // empty value.
  if (spec.serial_number) {
    w.Define(0, 0,
             {{0, 1, kEnum}, {1, 2, kUint16}, {2, 2, kUint16}, {3, 4, kUint32z}, {4, 4, kUint32}},
             be);
    w.Data(0, {spec.file_type, 1, 3113, *spec.serial_number, t0});
  } else {
    w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}, {2, 2, kUint16}, {4, 4, kUint32}}, be);
    w.Data(0, {spec.file_type, 1, 3113, t0});
  }

  // Developer data: the application's id and one field description (a uint8 "effort").
  if (spec.developer_fields) {
    // developer_data_id: developer_data_index (3); field_description: developer_data_index (0),
    // field_definition_number (1), fit_base_type_id (2), field_name (3).
    w.Define(1, 207, {{3, 1, kUint8}}, be);
    w.Data(1, {0});
    // Local type 1 is reused for several messages in turn, so each data record must be written
    // before the next definition replaces its layout.
    w.Define(1, 206, {{0, 1, kUint8}, {1, 1, kUint8}, {2, 1, kUint8}, {3, 8, kString}}, be);
    w.Data(1, {0, 0, kUint8, "effort"});
  }

  // device_info: timestamp, manufacturer, product, software_version.
  w.Define(1, 23, {{253, 4, kUint32}, {2, 2, kUint16}, {4, 2, kUint16}, {5, 2, kUint16}}, be);
  w.Data(1, {t0, 1, 3113, 2000});
  // event: timestamp, event (timer), event_type (start).
  w.Define(1, 21, {{253, 4, kUint32}, {0, 1, kEnum}, {1, 1, kEnum}}, be);
  w.Data(1, {t0, 0, 0});

  // record: timestamp, position_lat, position_long, altitude, heart_rate, cadence, distance,
  // speed, power.
  std::vector<FitFieldDef> record_fields = {{253, 4, kUint32}, {0, 4, kSint32}, {1, 4, kSint32},
                                            {2, 2, kUint16},   {3, 1, kUint8},  {4, 1, kUint8},
                                            {5, 4, kUint32},   {6, 2, kUint16}, {7, 2, kUint16}};
  std::vector<FitDevFieldDef> dev;
  // Field number 0, one byte, developer index 0: this must match the description written above.
  if (spec.developer_fields) dev.push_back({0, 1, 0});
  w.Define(2, 20, record_fields, be, dev);
  // The timestamp is dropped because the compressed record header carries the time. This
  // definition has no developer fields either.
  std::vector<FitFieldDef> compressed_fields(record_fields.begin() + 1, record_fields.end());
  if (spec.compressed_timestamps) w.Define(3, 20, compressed_fields, be);

  // lap: timestamp, start_time, total_elapsed_time, total_timer_time, total_distance,
  // message_index.
  w.Define(4, 19,
           {{253, 4, kUint32},
            {2, 4, kUint32},
            {7, 4, kUint32},
            {8, 4, kUint32},
            {9, 4, kUint32},
            {254, 2, kUint16}},
           be);

  // Without a lap length, one lap spans the whole recording.
  const int lap_seconds =
      spec.lap_seconds > 0 ? spec.lap_seconds : std::max(spec.record_seconds, 1);
  int lap_index = 0;
  uint32_t lap_start = t0;
  uint32_t distance_cm = 0;
  int32_t lat = 566000000, lon = 155000000;
  for (int s = 0; s < spec.record_seconds; ++s) {
    const uint32_t t = t0 + static_cast<uint32_t>(s);
    const uint16_t speed = static_cast<uint16_t>(3000 + (s * 37) % 1500);  // mm/s
    // Each record stands for one second, so mm/s divided by ten is the distance in cm: 3037 adds
    // 303.
    distance_cm += speed / 10;
    lat += 90 + s % 7;
    lon -= 60 + s % 5;
    const std::vector<FitValue> values = {lat,
                                          lon,
                                          static_cast<uint16_t>(2500 + (s * 13) % 400),
                                          static_cast<uint8_t>(120 + s % 50),
                                          static_cast<uint8_t>(80 + s % 15),
                                          distance_cm,
                                          speed,
                                          static_cast<uint16_t>(150 + (s * 7) % 200)};
    // The first record is always a full one, as a compressed offset holds just the low five bits
    // of the time and needs an earlier timestamp to build on. The offset wraps from 31 to 0, which
    // stays unambiguous at one record a second.
    if (spec.compressed_timestamps && s > 0) {
      w.CompressedData(3, static_cast<uint8_t>(t & 0x1F), values);
    } else {
      std::vector<FitValue> full = {t};
      full.insert(full.end(), values.begin(), values.end());
      // Passed even when no developer field is defined; WriteValues then cuts it to nothing.
      std::string dev_bytes(1, static_cast<char>(s % 10));
      w.Data(2, full, dev_bytes);
    }
    // The last record also closes a lap, so 100 seconds with laps of 40 give laps of 40, 40 and 20
    // seconds.
    const bool lap_end = (s + 1) % lap_seconds == 0 || s + 1 == spec.record_seconds;
    if (lap_end) {
      // The lap includes the second its last record stands for: records 0 to 39 make 40000 ms.
      const uint32_t elapsed_ms = (t + 1 - lap_start) * 1000;
      w.Data(4, {t, lap_start, elapsed_ms, elapsed_ms, distance_cm, lap_index++});
      lap_start = t + 1;
    }
  }

  const uint32_t t_end = t0 + static_cast<uint32_t>(spec.record_seconds);
  // session: timestamp, then the summary fields present in the values.
  for (const FitSessionValues& sv : spec.sessions) {
    std::vector<FitFieldDef> fields = {{253, 4, kUint32}, {5, 1, kEnum}};  // timestamp, sport
    std::vector<FitValue> values = {t_end, spec.sport};
    if (spec.sub_sport) {
      fields.push_back({6, 1, kEnum});
      values.emplace_back(*spec.sub_sport);
    }
    // Field and value are added together or not at all, which keeps the two lists equal in length
    // as WriteValues demands. The parameter is generic because the optionals differ in type.
    auto add = [&](auto opt, uint8_t num, uint8_t size, uint8_t base) {
      if (opt) {
        fields.push_back({num, size, base});
        values.emplace_back(*opt);
      }
    };
    add(sv.start_time, 2, 4, kUint32);
    add(sv.total_timer_time, 8, 4, kUint32);
    add(sv.total_distance, 9, 4, kUint32);
    add(sv.total_calories, 11, 2, kUint16);
    add(sv.avg_heart_rate, 16, 1, kUint8);
    add(sv.max_heart_rate, 17, 1, kUint8);
    add(sv.avg_power, 20, 2, kUint16);
    add(sv.total_ascent, 22, 2, kUint16);
    add(sv.total_descent, 23, 2, kUint16);
    // Defined anew for each session, since the set of present fields can differ between them.
    w.Define(5, 18, fields, be);
    w.Data(5, values);
  }

  // activity: timestamp, total_timer_time, num_sessions, type, event, event_type.
  std::vector<FitFieldDef> activity_fields = {{253, 4, kUint32}, {0, 4, kUint32}, {1, 2, kUint16},
                                              {2, 1, kEnum},     {3, 1, kEnum},   {4, 1, kEnum}};
  std::vector<FitValue> activity_values = {t_end,
                                           static_cast<uint32_t>(spec.record_seconds) * 1000,
                                           static_cast<uint16_t>(spec.sessions.size()),
                                           0,
                                           26,
                                           1};
  if (spec.local_offset) {
    // activity.local_timestamp: the same instant on the device's local clock.
    activity_fields.push_back({5, 4, kUint32});
    // Added in signed 64-bit arithmetic so that a negative offset moves the time back: -3600 gives
    // one hour earlier.
    activity_values.emplace_back(
        static_cast<uint32_t>(static_cast<int64_t>(t_end) + *spec.local_offset));
  }
  w.Define(6, 34, activity_fields, be);
  w.Data(6, activity_values);
  return w.Finish(spec.header);
}

}  // namespace trevolo::testing
