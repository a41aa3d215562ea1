// How deeply a JSON text nests its arrays and objects, checked before it is decoded.
//
// The decoders of the service's own files and of the remote listing refuse a value nested
// deeper than kMaxJsonNesting levels: nothing the service reads nests more than a few levels,
// and a deeper value would only cost stack and memory when it is built, copied or destroyed.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace trevolo {

inline constexpr int kMaxJsonNesting = 64;

// The error text for a value nested deeper than max_depth: "nesting deeper than N levels".
std::string JsonNestingError(int max_depth = kMaxJsonNesting);

// Fails with kDecode and JsonNestingError when an array or object in text lies more than
// max_depth levels deep (the top-level value is level 1). Brackets inside strings do not
// count. Anything else about text (whether it is JSON at all) is left to the decoder.
Status CheckJsonNesting(std::string_view text, int max_depth = kMaxJsonNesting);

}  // namespace trevolo
