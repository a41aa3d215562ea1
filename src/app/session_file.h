// The session file (GARMIN_SESSION_FILE): the signed-in session's cookies, kept across
// restarts so that a restart does not sign in again.
//
//   {"cookies":[{"name":"SESSIONID","value":"...","quoted":false,"domain":"","path":"/",
//     "expires":"","max_age":"","secure":true,"http_only":true,"same_site":""}]}
//
// The file is written whole (temporary file and rename) with mode 0600: it holds what lets
// anyone act as the account. No error text ever quotes the file's content.
//
// Safe to call from any thread; the caller keeps one writer per path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "garmin/cookie.h"
#include "util/result.h"

namespace trevolo {

// The cookies in the file; nullopt when there is no file. Only a regular file is read, never
// through a symbolic link and never waiting on a FIFO or a device; one that cannot be read, is
// larger than 1 MiB or is not well-formed is an error whose text says why (kIo or kDecode). A
// well-formed file that others may read or write is made private (0600); when that fails,
// not_private (if given) says why.
Result<std::optional<std::vector<Cookie>>> LoadSessionFile(const std::string& path,
                                                           std::string* not_private = nullptr);

// Replaces the file by these cookies, mode 0600. Errors as WriteFileWhole's.
Status SaveSessionFile(const std::string& path, const std::vector<Cookie>& cookies);

// Removes the file; a missing file is fine. Errors: kIo with the system's text.
Status RemoveSessionFile(const std::string& path);

}  // namespace trevolo
