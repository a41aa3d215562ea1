// Decoding of the activity listing body into responseStruct.
//
// The body is read as one JSON value; bytes after it are not looked at. A top-level null is
// an empty listing; any other non-object is an error. Member names match the field names
// exactly or regardless of letter case; other members are ignored. Integer fields take only
// JSON integers (no fraction or exponent) within 64 bits, double fields any finite number,
// text fields only strings (invalid UTF-8 becomes U+FFFD), "activityList" an array of objects
// or nulls, "activityType" an object. Any mismatch fails the whole listing, and so does a value
// nested deeper than kMaxJsonNesting levels.
//
// Errors: kind kDecode, with the JSON parser's wording for syntax errors.
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "garmin/garmin_activity.h"
#include "util/result.h"

namespace trevolo {

Result<responseStruct> DecodeListing(std::string_view body);

// s with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD
// (one replacement per byte; surrogate and overlong encodings count as ill-formed).
std::string ToValidUtf8(std::string_view s);

}  // namespace trevolo
