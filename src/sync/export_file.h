// ExportFile: an export written into its file in the data directory as it arrives from the
// remote service, and read back for parsing once it is in place.
//
// The folder is made with the first bytes (or by Finish when the export is empty), the bytes go
// to a FileReplacement, and Finish puts the file in place with WriteFileWhole's flushes and
// rename. Until Finish succeeds the final name keeps what it held, and a dropped ExportFile
// leaves no temporary file. It remembers which of its own steps failed, so that the import
// reports a refused folder or write under that step rather than as a failed download.
//
// Used by one thread at a time. Errors are those of CreateDirectories and FileReplacement.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "garmin/activity_source.h"
#include "util/file_system.h"
#include "util/file_writer.h"
#include "util/result.h"

namespace trevolo {

class ExportFile final : public ExportSink {
 public:
  enum class Step { kDirectory, kWrite };
  struct Failure {
    Step step;
    Error error;
  };

  ExportFile(std::string dir, std::string path, mode_t dir_mode, mode_t file_mode, FileSystem& fs);

  Status Append(std::string_view bytes) override;
  // After the whole export has arrived: the folder (if no bytes came) and the file in place.
  Status Finish();

  // The step of this file that failed, if one did.
  const std::optional<Failure>& failure() const { return failure_; }

  // The first bytes that arrived (up to kHeadSize): enough for a FIT file's header, so that a
  // body that is not a FIT file is known before Finish puts it in place.
  static constexpr size_t kHeadSize = 14;
  const std::string& head() const { return head_; }

 private:
  Status Fail(Step step, Status status);

  const std::string dir_;
  const mode_t dir_mode_;
  FileSystem& fs_;
  bool dir_made_ = false;
  FileReplacement file_;
  std::optional<Failure> failure_;
  std::string head_;
};

}  // namespace trevolo
