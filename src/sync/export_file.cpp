/*
 * Makes the folder once, passes the arriving bytes on to a FileReplacement and records the first
 * failure. That failure is sticky: later Append and Finish calls return it without touching the
 * disk again.
 */
#include "sync/export_file.h"

#include <utility>

namespace trevolo {

ExportFile::ExportFile(std::string dir, std::string path, mode_t dir_mode, mode_t file_mode,
                       FileSystem& fs)
    : dir_(std::move(dir)), dir_mode_(dir_mode), fs_(fs), file_(std::move(path), file_mode, fs) {}

Status ExportFile::Fail(Step step, Status status) {
  if (!status.ok() && !failure_) failure_ = Failure{step, status.error()};
  return status;
}

Status ExportFile::Append(std::string_view bytes) {
  if (failure_) return failure_->error;
  // Pieces may have any length: after 10 bytes and then 20, head_ has taken 10 and then 4, which
  // makes 14.
  if (head_.size() < kHeadSize) head_.append(bytes.substr(0, kHeadSize - head_.size()));
  if (!dir_made_) {
    if (Status made = CreateDirectories(dir_, dir_mode_, fs_); !made.ok()) {
      return Fail(Step::kDirectory, made);
    }
    dir_made_ = true;
  }
  return Fail(Step::kWrite, file_.Append(bytes));
}

Status ExportFile::Finish() {
  if (failure_) return failure_->error;
  if (!dir_made_) {
    if (Status made = CreateDirectories(dir_, dir_mode_, fs_); !made.ok()) {
      return Fail(Step::kDirectory, made);
    }
    dir_made_ = true;
  }
  return Fail(Step::kWrite, file_.Commit());
}

}  // namespace trevolo
