// The decoder's refusals: each kind of defect has a fixed prefix before its reason.
//
//   FormatError("illegal header size")   -> "invalid format: illegal header size"
//   IntegrityError("file checksum failed") -> "integrity error: file checksum failed"
//   NotSupportedError("...")             -> "not supported: ..."
//   UnexpectedEof()                      -> "unexpected EOF"
//
// Every error made here, and every wrap the decoder adds, has the kind ErrorKind::kDecode.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace trevolo::fit {

Error FormatError(std::string_view reason);
Error IntegrityError(std::string_view reason);
Error NotSupportedError(std::string_view reason);
Error UnexpectedEof();

// context + ": " + inner's text, of kind kDecode.
Error WrapDecode(std::string_view context, const Error& inner);

}  // namespace trevolo::fit
