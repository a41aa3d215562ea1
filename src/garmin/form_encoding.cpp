#include "garmin/form_encoding.h"

#include <algorithm>

#include "util/ascii.h"

namespace trevolo {

std::string FormEscape(std::string_view s) {
  // Blanks are kept by the escape and then written as "+"; a "+" of the text is escaped.
  std::string out =
      PercentEncode(s, [](unsigned char c) { return IsUriUnreserved(c) || c == ' '; });
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  // std::map<std::string, ...> orders keys by std::string's compare, which is char_traits
  // comparison; for char that is unsigned byte order as the form requires.
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEscape(name);
    out += '=';
    out += FormEscape(value);
  }
  return out;
}

}  // namespace trevolo
