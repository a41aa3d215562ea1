// The version of this build: the project's version from CMakeLists.txt, followed by "+" and
// the git description of the source tree when it was built from a git checkout
// ("1.0+bb3743a", "1.0+bb3743a-dirty"), or the project's version alone ("1.0").
//
// Every program of the repository prints it for --version in one form, through VersionLine;
// the service also shows it in GET /metrics. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace trevolo {

std::string_view BuildVersion();

// "PROGRAM VERSION" and a line end, as `PROGRAM --version` prints it:
// VersionLine("trevolo-fit") gives "trevolo-fit 1.0+bb3743a\n".
std::string VersionLine(std::string_view program);

}  // namespace trevolo
