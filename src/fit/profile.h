// The published FIT profile as a table: for every message its global number and its fields
// (number, base type, array or single value). Generated from the profile data by
// tools/fit-profile/generate.mjs into profile_table.cpp.
//
// Constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevolo::fit {

struct ProfileField {
  uint8_t num;
  uint8_t base_type;  // a base type byte, see base_type.h
  bool array;         // the profile declares the field as an array
};

struct ProfileMessage {
  uint16_t num;          // global message number
  uint16_t first_field;  // index into kProfileFields
  uint16_t field_count;  // fields kProfileFields[first_field ..], sorted by number
  const char* name;
};

struct FileTypeName {
  uint8_t value;
  const char* name;  // UpperCamel, as in "MonitoringB"
};

// Sorted by message number.
extern const ProfileMessage kProfileMessages[];
extern const std::size_t kProfileMessageCount;
extern const ProfileField kProfileFields[];
// Sorted by value.
extern const FileTypeName kFileTypeNames[];
extern const std::size_t kFileTypeNameCount;

// The profile's message with this global number, or nullptr.
const ProfileMessage* FindProfileMessage(uint16_t num);

// The field of `message` with this number, or nullptr.
const ProfileField* FindProfileField(const ProfileMessage& message, uint8_t num);

// The profile name of a file type in UpperCamel case, or "FileType(N)" for a number the
// profile does not name.
std::string FileTypeDisplayName(uint8_t value);

}  // namespace trevolo::fit
