/*
 * Counts open brackets in one pass over the raw bytes and builds nothing but the error text.
 */
#include "util/json_nesting.h"

namespace trevolo {

std::string JsonNestingError(int max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

Status CheckJsonNesting(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[" passes and a third "[" fails at once.
        if (++depth > max_depth) return Error(JsonNestingError(max_depth), ErrorKind::kDecode);
        break;
      case ']':
      case '}':
        // A stray closer must not take depth below zero, or a leading "]]" would let two extra
        // levels through.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return OkStatus();
}

}  // namespace trevolo
