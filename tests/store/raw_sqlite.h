// A plain SQLite connection for the tests: plays "another program" that reads or changes the
// database file behind the store's back.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace trevolo::testing {

class RawSqlite {
 public:
  explicit RawSqlite(const std::string& path);
  ~RawSqlite();
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  // Runs sql; returns "" on success, else SQLite's message.
  std::string Exec(const std::string& sql);

  // Every row of sql, each column as text ("NULL" for NULL); fails the test on error.
  std::vector<std::vector<std::string>> Query(const std::string& sql);

  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Runs sql on the file at path from a child process of its own (another program in the strict
// sense: other locks, other file handles); whether it succeeded.
bool ExecInAnotherProcess(const std::string& path, const std::string& sql);

}  // namespace trevolo::testing
