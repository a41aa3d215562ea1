#include "importer/sync_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fit/decoder.h"
#include "importer/file_identity.h"

namespace trevolo {
namespace {

// Prints only what a sync run shows of an import: the files it refused.
class RefusalLines final : public ImportReport {
 public:
  explicit RefusalLines(LineSink& out) : out_(out) {}
  void Imported(const std::string& /*name*/, const Activity& /*row*/) override {}
  void Skipped(const std::string& /*name*/, const std::string& /*reason*/) override {}
  void Refused(const std::string& name, const std::string& reason) override {
    out_.Write(fmt::format("Error importing {}: {}\n", name, reason));
  }

 private:
  LineSink& out_;
};

}  // namespace

SyncLink::SyncLink(std::shared_ptr<SQLiteDB> db, std::string data_dir, std::string import_dir,
                   ImportOptions options)
    : db_(std::move(db)),
      data_dir_(std::move(data_dir)),
      import_dir_(std::move(import_dir)),
      options_(std::move(options)),
      identities_(db_) {}

int64_t SyncLink::ImportFolder(LineSink& out) {
  if (import_dir_.empty()) return 0;
  // A watch that is not plugged in: said, and the run goes on.
  struct stat st {};
  if (::stat(import_dir_.c_str(), &st) != 0) {
    out.Write(fmt::format("Error importing from {}: {}\n", import_dir_,
                          std::generic_category().message(errno)));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.Write(fmt::format("Error importing from {}: not a folder\n", import_dir_));
    return 0;
  }
  RefusalLines report(out);
  ImportOptions options = options_;
  options.data_dir = data_dir_;
  options.dry_run = false;
  Importer importer(db_, options, report);
  if (Status opened = importer.Open(); !opened.ok()) {
    out.Write(fmt::format("Error importing from {}: {}\n", import_dir_, opened.error().message()));
    return 0;
  }
  table_seen_ = true;
  importer.Import(import_dir_);
  importer.Finish();
  const int64_t imported = importer.counts().imported;
  if (imported > 0)
    out.Write(fmt::format("Imported {} activities from {}\n", imported, import_dir_));
  return imported;
}

Result<bool> SyncLink::StoreDownloaded(const Activity& record, std::span<const uint8_t> data) {
  if (!table_seen_) {
    Result<bool> exists = identities_.TableExists();
    if (!exists.ok()) return exists.error();
    if (!*exists) return false;
    table_seen_ = true;
  }
  Result<fit::FitFile> file = fit::Decode(data);
  if (!file.ok()) return false;  // not reached: the sync has decoded it already
  Result<std::optional<std::string>> replaced =
      identities_.StoreDownloaded(record, FileIdentity(*file, data));
  if (!replaced.ok()) return replaced.error();
  // The imported row points at the downloaded file now: the import's own copy goes.
  if (*replaced && **replaced != record.Filename) ::unlink((*replaced)->c_str());
  return true;
}

}  // namespace trevolo
