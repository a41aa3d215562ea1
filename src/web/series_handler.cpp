#include "web/series_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "http/json_response.h"
#include "http/json_writer.h"
#include "util/decimal_int.h"

namespace trevolo {

namespace {

// Larger files are not read: no activity file comes near this.
constexpr off_t kMaxFileBytes = off_t{256} << 20;

struct FileRead {
  enum Outcome { kOk, kMissing, kFailed };
  Outcome outcome = kFailed;
  std::string bytes;
  std::string error;  // kFailed: why
};

FileRead ReadWholeFile(const std::string& path) {
  FileRead out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    out.outcome = (err == ENOENT || err == ENOTDIR) ? FileRead::kMissing : FileRead::kFailed;
    out.error = std::strerror(err);
    return out;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    out.error = S_ISDIR(st.st_mode) ? "is a directory" : "not a readable activity file";
    close(fd);
    return out;
  }
  out.bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      close(fd);
      return out;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.bytes.resize(done);
  close(fd);
  out.outcome = FileRead::kOk;
  return out;
}

void WriteColumn(JsonWriter& w, const char* key, const ActivitySeries::Column& column,
                 bool always) {
  if (!column.present && !always) return;
  w.Key(key);
  w.BeginArray();
  for (const std::optional<double>& v : column.values) {
    if (v) {
      w.Double(*v);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

}  // namespace

Result<std::string> EncodeSeries(const ActivitySeries& s) {
  JsonWriter w;
  w.Reserve(s.size() * 64 + 64);
  w.BeginObject();
  WriteColumn(w, "t", s.t, true);
  WriteColumn(w, "lat", s.lat, false);
  WriteColumn(w, "lon", s.lon, false);
  WriteColumn(w, "altitude", s.altitude, false);
  WriteColumn(w, "heart_rate", s.heart_rate, false);
  WriteColumn(w, "speed", s.speed, false);
  WriteColumn(w, "power", s.power, false);
  w.EndObject();
  return std::move(w).Finish();
}

SeriesHandler::SeriesHandler(std::shared_ptr<SQLiteDB> db) : db_(std::move(db)) {}

Response SeriesHandler::Series(RouteContext& c) {
  const DecimalInt id = ParseDecimalInt(c.Param("id"));
  if (id.outcome != DecimalInt::kOk) {
    Response r;
    r.status = 400;
    return r;
  }
  Result<Activity> activity = db_->GetActivity(id.value);
  if (!activity.ok()) {
    if (activity.error().Is(ErrorKind::kNotFound)) return JsonError(404, "activity not found");
    Response r;
    r.status = 500;
    return r;
  }
  if (activity->Filename.empty()) return JsonError(404, "activity has no file");
  FileRead file = ReadWholeFile(activity->Filename);
  if (file.outcome == FileRead::kMissing) return JsonError(404, "activity file not found");
  if (file.outcome == FileRead::kFailed) {
    c.AddError("reading " + activity->Filename + ": " + file.error);
    return JsonError(500, "activity file could not be read: " + file.error);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.bytes.data());
  Result<ActivitySeries> series = ReadSeries(std::span<const uint8_t>(bytes, file.bytes.size()));
  if (!series.ok()) return JsonError(422, series.error().message());
  return JsonBody(c, EncodeSeries(*series));
}

}  // namespace trevolo
