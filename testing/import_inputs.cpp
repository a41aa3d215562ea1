/*
 * Builds import inputs in memory or on disk. The zip builder only records entries and a
 * passphrase; nothing reaches libarchive until its finishing call replays them in order into a
 * string. The activity helpers vary a default file spec by day number, and the two layout helpers
 * combine these pieces: one writes a folder tree, the other nests one finished zip inside another.
 * A libarchive failure surfaces as std::runtime_error.
 */
#include "testing/import_inputs.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <stdexcept>

namespace trevolo::testing {
namespace {

// The write callback libarchive calls with each finished block; client is the string passed to
// archive_write_open. It reports the full length because libarchive takes the return value as the
// number of bytes consumed.
la_ssize_t Append(archive* /*a*/, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// libarchive's codes fall as severity rises, so ARCHIVE_OK and ARCHIVE_WARN pass and
// ARCHIVE_FAILED or ARCHIVE_FATAL throw.
void Check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

void WriteFileAt(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

ZipBuilder& ZipBuilder::Encrypt(std::string passphrase) {
  passphrase_ = std::move(passphrase);
  return *this;
}

ZipBuilder& ZipBuilder::File(const std::string& name, const std::string& bytes) {
  entries_.push_back({name, bytes, "", false});
  return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name) {
  entries_.push_back({name, "", "", true});
  return *this;
}

ZipBuilder& ZipBuilder::Link(const std::string& name, const std::string& target) {
  entries_.push_back({name, "", target, false});
  return *this;
}

// Const and built from scratch on each call, so entries can be added afterwards and the archive
// finished again.
std::string ZipBuilder::Finish() const {
  std::string out;
  archive* a = archive_write_new();
  Check(a, archive_write_set_format_zip(a));
  // An empty passphrase means no encryption. Both options must be set before the archive is
  // opened.
  if (!passphrase_.empty()) {
    Check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"));
    Check(a, archive_write_set_passphrase(a, passphrase_.c_str()));
  }
  // Without this, libarchive may pad the last block with zeros after the end of the zip.
  Check(a, archive_write_set_bytes_in_last_block(a, 1));
  Check(a, archive_write_open(a, &out, nullptr, Append, nullptr));
  for (const Entry& e : entries_) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A fixed time keeps the time of the run out of the entries.
    archive_entry_set_mtime(entry, 1600000000, 0);
    if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size has to be known before the header is written; libarchive accepts no more data
      // than it announces.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    }
    Check(a, archive_write_header(a, entry));
    if (!e.bytes.empty()) {
      if (archive_write_data(a, e.bytes.data(), e.bytes.size()) < 0) {
        throw std::runtime_error(archive_error_string(a));
      }
    }
    archive_entry_free(entry);
  }
  // Closing writes the central directory through Append, so out is complete only after this call.
  Check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

std::string NumberedActivity(int n, int record_seconds) {
  ActivityFileSpec spec;
  // One day is 86400 seconds, so n = 3 gives 1000259200. The session's start is moved along with
  // it, since its default would stay at day 0.
  spec.start_time = 1000000000u + static_cast<uint32_t>(n) * 86400u;
  spec.sessions.front().start_time = spec.start_time;
  spec.record_seconds = record_seconds;
  return BuildActivityFile(spec);
}

std::string NumberedFitOfType(uint8_t file_type, int n) {
  ActivityFileSpec spec;
  spec.file_type = file_type;
  spec.start_time = 1000000000u + static_cast<uint32_t>(n) * 86400u;
  spec.record_seconds = 5;
  return BuildActivityFile(spec);
}

std::vector<std::filesystem::path> WriteWatchStorage(const std::filesystem::path& root,
                                                     int activities, int record_seconds) {
  std::vector<std::filesystem::path> paths;
  for (int n = 0; n < activities; ++n) {
    char name[32];
    // Zero-padded to seven digits: n = 7 gives A0000007.FIT, so names sort in activity order.
    std::snprintf(name, sizeof name, "A%07d.FIT", n);
    paths.push_back(root / "GARMIN" / "Activity" / name);
    WriteFileAt(paths.back(), NumberedActivity(n, record_seconds));
  }
  WriteFileAt(root / "GARMIN" / "Settings" / "SETTINGS.FIT", NumberedFitOfType(2, 0));
  WriteFileAt(root / "GARMIN" / "Monitor" / "M0000001.FIT", NumberedFitOfType(32, 1));
  WriteFileAt(root / "GARMIN" / "Monitor" / "M0000002.FIT", NumberedFitOfType(32, 2));
  WriteFileAt(root / "GARMIN" / "GarminDevice.xml", "<?xml version=\"1.0\"?><Device/>\n");
  return paths;
}

std::string DataExportZip(const std::vector<std::string>& fit_files) {
  // The inner archive is finished first and then stored as an ordinary file entry of the outer
  // one.
  ZipBuilder inner;
  for (size_t i = 0; i < fit_files.size(); ++i) {
    inner.File("activity_" + std::to_string(i) + ".fit", fit_files[i]);
  }
  ZipBuilder outer;
  outer.Folder("DI_CONNECT/")
      .Folder("DI_CONNECT/DI-Connect-User/")
      .File("DI_CONNECT/DI-Connect-User/user_profile.json", "{\"userName\":\"someone\"}\n")
      .Folder("DI_CONNECT/DI-Connect-Fitness/")
      .File("DI_CONNECT/DI-Connect-Fitness/someone_0_summarizedActivities.json",
            "[{\"summarizedActivitiesExport\":[]}]\n")
      .Folder("DI_CONNECT/DI-Connect-Uploaded-Files/")
      .File("DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip", inner.Finish());
  return outer.Finish();
}

}  // namespace trevolo::testing
