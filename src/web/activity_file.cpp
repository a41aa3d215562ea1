#include "web/activity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/json_response.h"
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

Response BareStatus(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

ActivityFile LoadActivityFile(RouteContext& c, SQLiteDB& db) {
  ActivityFile out;
  const DecimalInt id = ParseDecimalInt(c.Param("id"));
  if (id.outcome != DecimalInt::kOk) {
    out.answer = BareStatus(400);
    return out;
  }
  Result<Activity> activity = db.GetActivity(id.value);
  if (!activity.ok()) {
    out.answer = activity.error().Is(ErrorKind::kNotFound) ? JsonError(404, "activity not found")
                                                           : BareStatus(500);
    return out;
  }
  if (activity->Filename.empty()) {
    out.answer = JsonError(404, "activity has no file");
    return out;
  }
  FileRead file = ReadWholeFile(activity->Filename);
  if (file.outcome == FileRead::kMissing) {
    out.answer = JsonError(404, "activity file not found");
    return out;
  }
  if (file.outcome == FileRead::kFailed) {
    c.AddError("reading " + activity->Filename + ": " + file.error);
    out.answer = JsonError(500, "activity file could not be read: " + file.error);
    return out;
  }
  out.activity = std::move(*activity);
  out.bytes = std::move(file.bytes);
  return out;
}

}  // namespace trevolo
