/*
 * Copies the program name into an owned string, then appends the build version to it.
 */
#include <string>
#include <string_view>

#include "util/version.h"

namespace trevolo {

std::string VersionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += BuildVersion();
  line += '\n';
  return line;
}

}  // namespace trevolo
