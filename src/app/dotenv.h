// The optional ".env" file: parsing its text into assignments and applying them to the
// process environment.
//
// Syntax, in short: statements separated by white space; "#" starts a comment line; an
// optional "export" prefix; NAME=value or NAME: value, where the name may hold ASCII letters,
// digits, "_", "." and inline white space; values unquoted (up to the line end, a trailing
// " # comment" removed, trimmed), single-quoted (literal) or double-quoted (escapes), both
// quoted forms spanning lines; "$NAME" and "${NAME}" expand to what an earlier statement of the
// same file assigned. A file that breaks any rule is rejected whole.
//
// ParseDotenv is a pure function, safe from any thread. ApplyDotenv and ApplyAssignments change
// the process environment and must run before any other thread exists.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace trevolo {

// Name and value pairs, each name once, in the order of first assignment; a name assigned
// again keeps its place and takes the later value.
using DotenvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text of a .env file. Errors (kind kDecode) name the first rule broken and
// its line: "line 2: unexpected character '-' in variable name", "line 1: unclosed double
// quote" (the line where the quote opens). They never hold a value of the file.
Result<DotenvAssignments> ParseDotenv(std::string_view text);

// Sets every assigned name that is not present in the environment (a variable present with
// the empty text counts as present). A name or value that the environment cannot hold (an
// empty name, a NUL byte in the value) is skipped.
void ApplyAssignments(const DotenvAssignments& assignments);

// Reads the file at path, parses it and applies it. Fails (and changes nothing) when the file
// is missing (kNotFound: "cannot open it: No such file or directory"), unreadable (kIo:
// "cannot open it: Permission denied", "cannot read it: Is a directory") or malformed (kDecode,
// as ParseDotenv).
Status ApplyDotenv(const std::string& path = ".env");

}  // namespace trevolo
