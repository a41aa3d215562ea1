/*
 * Lets tests read and change a database file with plain SQLite calls, bypassing the store. Each
 * RawSqlite holds one connection for its lifetime. Query and Value record trouble as a test
 * failure, while Exec returns the error text, empty on success, for the caller to judge.
 * ExecInAnotherProcess writes from a forked child with a connection of its own.
 */
#include "tests/store/raw_sqlite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trevolo::testing {

RawSqlite::RawSqlite(const std::string& path) {
  // Without SQLITE_OPEN_CREATE a missing file is a failure instead of a new, empty database.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
}

RawSqlite::~RawSqlite() { sqlite3_close_v2(db_); }

std::string RawSqlite::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
  std::string message = err != nullptr ? err : "error";
  sqlite3_free(err);
  return message;
}

std::vector<std::vector<std::string>> RawSqlite::Query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error; the rows read up to then are still returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return rows;
}

std::string RawSqlite::Value(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": expected one value";
    return "";
  }
  return rows[0][0];
}

bool ExecInAnotherProcess(const std::string& path, const std::string& sql) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    sqlite3* db = nullptr;
    const bool ok =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    // _exit skips the exit handlers and the flushing of buffers copied from the parent test
    // process; the exit code carries the result back.
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace trevolo::testing
