// Lexical path helpers (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace trevolo {

// The shortest lexically equivalent path: repeated separators become one, "." elements are
// dropped, ".." removes the element before it (a leading ".." stays in a relative path and is
// dropped right after the root), and no separator is left at the end. "" gives ".".
std::string CleanPath(std::string_view path);

// a and b joined by one "/" and cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace trevolo
