// Form encoding (application/x-www-form-urlencoded) as the sign-in form is posted.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace trevolo {

// One name or value: ASCII letters, digits and "-_.~" stay, a space becomes "+", every other
// byte (each byte of a multi-byte UTF-8 character too) becomes "%XX" with upper-case hex.
std::string FormEscape(std::string_view s);

// "name=value&name=value" with the names in ascending byte order (std::map's order).
std::string EncodeForm(const std::map<std::string, std::string>& fields);

}  // namespace trevolo
