/*
 * Builds errors as a chain: each wrap joins the texts up front and keeps a shared copy of the
 * inner error, so message() needs no walk while Is() follows the links.
 */
#include "util/error.h"

#include <utility>

namespace trevolo {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Wrap(std::string_view context, const Error& inner, ErrorKind kind) {
  std::string text;
  text.reserve(context.size() + 2 + inner.message().size());
  text.append(context).append(": ").append(inner.message());
  Error e(std::move(text), kind);
  e.inner_ = std::make_shared<const Error>(inner);
  return e;
}

Error Error::WrapRaw(std::string_view prefix, const Error& inner, ErrorKind kind) {
  std::string text;
  text.reserve(prefix.size() + inner.message().size());
  text.append(prefix).append(inner.message());
  Error e(std::move(text), kind);
  e.inner_ = std::make_shared<const Error>(inner);
  return e;
}

// Goes from the outermost error inward, so a kNotFound wrapped as kOther still answers true for
// kNotFound.
bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace trevolo
