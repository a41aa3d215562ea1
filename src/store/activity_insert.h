// The insert of one activities row, shared by the store's operations that add rows.
//
// Store-internal: includes <sqlite3.h>; only src/store uses it.
#pragma once

#include <sqlite3.h>

#include <string>

#include "store/activity.h"
#include "util/result.h"

namespace trevolo {

// "INSERT INTO activities (...17 columns...) VALUES (?, ...)".
extern const std::string kInsertActivity;

// Binds the 17 values of a to kInsertActivity prepared as stmt; start_time is a.StartTime in
// the timestamp text form. Fails with SQLite's error.
Status BindActivityInsert(sqlite3* db, sqlite3_stmt* stmt, const Activity& a,
                          const std::string& start_time);

}  // namespace trevolo
