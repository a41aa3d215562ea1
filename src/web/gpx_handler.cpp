/*
 * Turns a stored activity's FIT file into a GPX track and wraps it as a download. The handler
 * loads the file through LoadActivityFile, hands its bytes to EncodeGpx and maps the result to a
 * status: an error to 422, an empty optional to 404, text to 200. EncodeGpx decodes once, then
 * goes over the records three times: to count positions, to find a start time and to write the
 * points. The helpers append to one shared string, so the order of calls is the order of the XML.
 */
#include "web/gpx_handler.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "fit/activity_laps.h"
#include "fit/decoder.h"
#include "http/json_response.h"
#include "util/time_text.h"
#include "util/timestamp.h"
#include "web/activity_file.h"

namespace trevolo {

namespace {

// Positions are signed 32-bit with 2^31 units to 180 degrees, so 1073741824 becomes 90.0.
constexpr double kDegreesPerSemicircle = 180.0 / 2147483648.0;

// Leaves the gpx element open; EncodeGpx closes it. The gpxtpx and pwr prefixes bound here must
// match the ones AppendPoint writes.
constexpr std::string_view kGpxHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"Trevolo\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\" "
    "xmlns:pwr=\"http://www.garmin.com/xmlschemas/PowerExtension/v1\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
    "http://www.topografix.com/GPX/1/1/gpx.xsd "
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v1 "
    "http://www8.garmin.com/xmlschemas/TrackPointExtensionv1.xsd "
    "http://www.garmin.com/xmlschemas/PowerExtension/v1 "
    "http://www8.garmin.com/xmlschemas/PowerExtensionv1.xsd\">\n";

// Text as XML character data or attribute value. Bytes below 0x20 other than tab, line feed
// and carriage return, and the characters U+FFFE and U+FFFF (EF BF BE, EF BF BF in UTF-8),
// cannot stand in XML 1.0 at all and are left out.
void AppendXmlText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Near the end substr yields fewer than three bytes, which simply do not match. On a match, i
    // += 2 and the loop's own step skip all three bytes.
    if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
      i += 2;
      continue;
    }
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would be dropped.
        if (static_cast<unsigned char>(ch) >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') {
          out += ch;
        }
    }
  }
}

// A FIT time as an RFC 3339 UTC text.
void AppendTime(std::string& out, uint32_t fit_seconds) {
  AppendUtcTime(out, Timestamp{kFitEpochUnixSeconds + fit_seconds, 0, 0}.Wall());
}

// Metres, from the enhanced field when it is set, else the 16-bit one. Both count fifths of a
// metre from -500: 3000 gives 3000 / 5 - 500 = 100.0. An unset field has all bits set and must not
// be scaled: 0xFFFF would read as 12607 m.
std::optional<double> Elevation(const fit::RecordMessage& r) {
  if (r.enhanced_altitude != 0xFFFFFFFF) return r.enhanced_altitude / 5.0 - 500.0;
  if (r.altitude != 0xFFFF) return r.altitude / 5.0 - 500.0;
  return std::nullopt;
}

// REQUIRES: HasPosition(r). An unset longitude would otherwise be written as 179.9999999.
void AppendPoint(std::string& out, const fit::RecordMessage& r) {
  fmt::format_to(std::back_inserter(out), "<trkpt lat=\"{:.7f}\" lon=\"{:.7f}\">",
                 r.position_lat * kDegreesPerSemicircle, r.position_long * kDegreesPerSemicircle);
  if (std::optional<double> ele = Elevation(r)) {
    fmt::format_to(std::back_inserter(out), "<ele>{:.1f}</ele>", *ele);
  }
  if (r.timestamp != 0xFFFFFFFF) {
    out += "<time>";
    AppendTime(out, r.timestamp);
    out += "</time>";
  }
  // Only the all-ones value means absent; a zero, such as power while coasting, is written.
  const bool hr = r.heart_rate != 0xFF;
  const bool cad = r.cadence != 0xFF;
  const bool power = r.power != 0xFFFF;
  if (hr || cad || power) {
    out += "<extensions>";
    if (power)
      fmt::format_to(std::back_inserter(out), "<pwr:PowerInWatts>{}</pwr:PowerInWatts>", r.power);
    if (hr || cad) {
      out += "<gpxtpx:TrackPointExtension>";
      if (hr) fmt::format_to(std::back_inserter(out), "<gpxtpx:hr>{}</gpxtpx:hr>", r.heart_rate);
      if (cad) fmt::format_to(std::back_inserter(out), "<gpxtpx:cad>{}</gpxtpx:cad>", r.cadence);
      out += "</gpxtpx:TrackPointExtension>";
    }
    out += "</extensions>";
  }
  out += "</trkpt>\n";
}

// Both halves are needed for a point. Zero is a real coordinate (equator, prime meridian), so only
// 0x7FFFFFFF counts as unset.
bool HasPosition(const fit::RecordMessage& r) {
  return r.position_lat != 0x7FFFFFFF && r.position_long != 0x7FFFFFFF;
}

}  // namespace

Result<std::optional<std::string>> EncodeGpx(std::span<const uint8_t> data,
                                             const GpxTrackInfo& info) {
  Result<fit::FitFile> file = fit::Decode(data, fit::DecodeOptions{.records = true});
  if (!file.ok()) return Error::Wrap("failed to decode FIT file", file.error(), ErrorKind::kDecode);
  size_t points = 0;
  for (const fit::RecordMessage& r : file->records) points += HasPosition(r) ? 1 : 0;
  if (points == 0) return std::optional<std::string>();

  std::string out;
  // An estimate, not a limit: 3600 points reserve 721024 bytes, and longer text just reallocates.
  out.reserve(points * 200 + 1024);
  out += kGpxHead;
  // The first record with both position and time dates the track; if there is none, the metadata
  // element is left out.
  for (const fit::RecordMessage& r : file->records) {
    if (HasPosition(r) && r.timestamp != 0xFFFFFFFF) {
      out += "<metadata><time>";
      AppendTime(out, r.timestamp);
      out += "</time></metadata>\n";
      break;
    }
  }
  out += "<trk>";
  if (!info.name.empty()) {
    out += "<name>";
    AppendXmlText(out, info.name);
    out += "</name>";
  }
  if (!info.type.empty()) {
    out += "<type>";
    AppendXmlText(out, info.type);
    out += "</type>";
  }
  out += "<trkseg>\n";
  for (const fit::RecordMessage& r : file->records) {
    if (HasPosition(r)) AppendPoint(out, r);
  }
  out += "</trkseg></trk>\n</gpx>\n";
  return std::optional<std::string>(std::move(out));
}

GpxHandler::GpxHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<ActivityFileReads> file_reads)
    : db_(std::move(db)), file_reads_(std::move(file_reads)) {}

Response GpxHandler::Gpx(RouteContext& c) {
  ActivityFile file = LoadActivityFile(c, *db_, *file_reads_);
  // An answer set here ends the request, so it is checked before the activity or its data is used.
  if (file.answer) return std::move(*file.answer);
  GpxTrackInfo info;
  info.type = file.activity.ActivityType;
  Result<std::optional<std::string>> gpx = EncodeGpx(file.data(), info);
  if (!gpx.ok()) return JsonError(422, gpx.error().message());
  // The Result is already known to be ok; this tests the optional inside it.
  if (!*gpx) return JsonError(404, "activity file has no positions");
  Response r;
  r.status = 200;
  r.headers = {
      {"Content-Type", "application/gpx+xml"},
      // The id as the row holds it: digits and perhaps a minus sign, nothing to escape.
      {"Content-Disposition",
       fmt::format("attachment; filename=\"{}.gpx\"", file.activity.ActivityID)},
  };
  r.body = std::move(**gpx);
  return r;
}

}  // namespace trevolo
