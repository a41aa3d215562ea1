// The service's command line. The service is configured by its environment only and takes no
// arguments, with two exceptions that print and exit before anything is read or created:
//
//   trevolo --help      the usage: what the service does and the names of its settings
//   trevolo --version   "trevolo VERSION" (util/version.h)
//
// Any other argument is ignored, as the service has always done.
#pragma once

#include <string>

namespace trevolo {

enum class CommandLineRequest {
  kRun,      // no --help or --version: start the service
  kHelp,     // print UsageText() and exit 0
  kVersion,  // print VersionLine("trevolo") and exit 0
};

// What argv asks for: the first --help or --version among the arguments wins.
CommandLineRequest ReadCommandLine(int argc, const char* const* argv);

// The text of `trevolo --help`, ending with a line end.
std::string UsageText();

}  // namespace trevolo
