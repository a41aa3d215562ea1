// Inputs for imports, for tests and benchmarks: zip archives written with libarchive (entries
// as given, folders, inner zips, encrypted entries), a folder laid out as a watch's storage and
// a zip laid out as Garmin's data export.
//
// Not thread-safe; one writer per archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fit_writer.h"

namespace trevolo::testing {

// A zip built in memory, entries in the order added.
class ZipBuilder {
 public:
  // Every entry is encrypted (traditional PKWARE) with passphrase.
  ZipBuilder& Encrypt(std::string passphrase);
  ZipBuilder& File(const std::string& name, const std::string& bytes);
  ZipBuilder& Folder(const std::string& name);
  // A symbolic link entry.
  ZipBuilder& Link(const std::string& name, const std::string& target);
  // The archive's bytes (entries deflated, encrypted ones as asked).
  std::string Finish() const;

 private:
  struct Entry {
    std::string name;
    std::string bytes;
    std::string link;
    bool folder = false;
  };
  std::vector<Entry> entries_;
  std::string passphrase_;
};

// An activity file whose identity (file_id serial and creation time) is its own for each n:
// it starts n days after 2021-09-08 and lasts record_seconds (1 Hz records, about 29 bytes a
// second: 3 500 seconds make about 100 KB).
std::string NumberedActivity(int n, int record_seconds = 60);

// A file of another FIT type (2 settings, 32 monitoring) with its own identity for each n.
std::string NumberedFitOfType(uint8_t file_type, int n);

// A watch's storage below root: GARMIN/Activity/ with `activities` activity files
// (NumberedActivity 0, 1, ...), GARMIN/Settings/SETTINGS.FIT, GARMIN/Monitor/ with two
// monitoring files and a text file beside them. Returns the activity files' paths.
std::vector<std::filesystem::path> WriteWatchStorage(const std::filesystem::path& root,
                                                     int activities, int record_seconds = 60);

// A zip laid out as Garmin's data export: folders, JSON files and an inner zip
// ("DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip") of the given FIT files,
// named "activity_N.fit".
std::string DataExportZip(const std::vector<std::string>& fit_files);

}  // namespace trevolo::testing
