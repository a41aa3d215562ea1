/*
 * Finds messages, fields and file type names in the constant profile tables by binary search, so
 * each table searched, and each message's stretch of the field table, must be sorted by its key.
 */
#include "fit/profile.h"

#include <algorithm>

namespace trevolo::fit {

const ProfileMessage* FindProfileMessage(uint16_t num) {
  const ProfileMessage* begin = kProfileMessages;
  const ProfileMessage* end = kProfileMessages + kProfileMessageCount;
  const ProfileMessage* it = std::lower_bound(
      begin, end, num, [](const ProfileMessage& m, uint16_t n) { return m.num < n; });
  // lower_bound gives the first entry not below num, which may be the end or a larger number; the
  // end is ruled out before it is dereferenced.
  return it != end && it->num == num ? it : nullptr;
}

const ProfileField* FindProfileField(const ProfileMessage& message, uint8_t num) {
  const ProfileField* begin = kProfileFields + message.first_field;
  // A field_count of 0 makes an empty range and so gives nullptr.
  const ProfileField* end = begin + message.field_count;
  const ProfileField* it =
      std::lower_bound(begin, end, num, [](const ProfileField& f, uint8_t n) { return f.num < n; });
  return it != end && it->num == num ? it : nullptr;
}

std::string FileTypeDisplayName(uint8_t value) {
  const FileTypeName* begin = kFileTypeNames;
  const FileTypeName* end = kFileTypeNames + kFileTypeNameCount;
  const FileTypeName* it = std::lower_bound(
      begin, end, value, [](const FileTypeName& f, uint8_t v) { return f.value < v; });
  if (it != end && it->value == value) return it->name;
  return "FileType(" + std::to_string(value) + ")";
}

}  // namespace trevolo::fit
