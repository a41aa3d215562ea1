// ActivitySource: what the synchronisation engine needs of the remote service. Client is the
// real one; tests may substitute their own.
//
// Implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "garmin/garmin_activity.h"
#include "util/result.h"

namespace trevolo {

// Takes an export as it arrives. Called on the thread that downloads, only during the call
// it was given to.
class ExportSink {
 public:
  virtual ~ExportSink() = default;
  // The next bytes of the export, in order. An error ends the download, and the source
  // returns that error unchanged.
  virtual Status Append(std::string_view bytes) = 0;
};

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;

  // A page of the account's activities, in the service's order.
  virtual Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) = 0;

  // The export of one activity, its bytes exactly as received; "" format means "fit".
  virtual Result<std::string> DownloadActivity(int64_t activityID, std::string_view format) = 0;

  // The same export handed to sink piece by piece as it arrives, so that it need not be held
  // whole. On an error the sink may have taken a part of it. The default hands on the whole
  // result of DownloadActivity at once.
  virtual Status DownloadActivityTo(int64_t activityID, std::string_view format, ExportSink& sink) {
    Result<std::string> data = DownloadActivity(activityID, format);
    if (!data.ok()) return data.error();
    return sink.Append(*data);
  }

  // A synchronisation run begins: what is allowed once per run is allowed again.
  virtual void BeginRun() {}
};

}  // namespace trevolo
