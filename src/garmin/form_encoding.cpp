#include "garmin/form_encoding.h"

#include "util/ascii.h"

namespace trevolo {

std::string FormEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUriUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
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
