/*
 * Makes the decoder's refusals as Error values of kind kDecode; the prefixed kinds share one
 * helper that joins the fixed prefix and the caller's reason.
 */
#include "fit/fit_error.h"

namespace trevolo::fit {

namespace {

Error Prefixed(std::string_view prefix, std::string_view reason) {
  // The text is a copy, so a reason built from a temporary string may go away after the call.
  std::string text;
  text.reserve(prefix.size() + reason.size());
  text.append(prefix);
  text.append(reason);
  return Error(std::move(text), ErrorKind::kDecode);
}

}  // namespace

Error FormatError(std::string_view reason) { return Prefixed("invalid format: ", reason); }

Error IntegrityError(std::string_view reason) { return Prefixed("integrity error: ", reason); }

Error NotSupportedError(std::string_view reason) { return Prefixed("not supported: ", reason); }

Error UnexpectedEof() { return Error("unexpected EOF", ErrorKind::kDecode); }

Error WrapDecode(std::string_view context, const Error& inner) {
  return Error::Wrap(context, inner, ErrorKind::kDecode);
}

}  // namespace trevolo::fit
