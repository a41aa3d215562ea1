/*
 * Turns the argument list into one of three requests and builds the usage text. Both functions
 * only compute a result: neither prints, exits or reads the environment, so the caller acts on the
 * value returned.
 */
#include "app/command_line.h"

#include <string>
#include <string_view>

#include "app/settings.h"

namespace trevolo {

CommandLineRequest ReadCommandLine(int argc, const char* const* argv) {
  // Starts at 1 because argv[0] is by convention the program's name; an argc of 0 or 1 skips the
  // loop and gives kRun.
  for (int i = 1; i < argc; ++i) {
    // The view makes == compare characters, not pointers, and the whole argument must match:
    // "--help=x" or "-h" falls through. With "x --version --help" the scan returns kVersion at i =
    // 2.
    const std::string_view arg = argv[i];
    if (arg == "--help") return CommandLineRequest::kHelp;
    if (arg == "--version") return CommandLineRequest::kVersion;
  }
  return CommandLineRequest::kRun;
}

std::string UsageText() {
  // The defaults come from the constants in settings.h, but the setting names are typed here, so a
  // renamed setting needs an edit here too. The explicit std::string gives the first + a string
  // operand; the later ones append to its result.
  return "usage: trevolo [--help | --version]\n"
         "Keeps a local copy of a Garmin Connect account's activities (SQLite database and FIT\n"
         "files) and serves it over HTTP. Runs until SIGINT or SIGTERM. Configured by the\n"
         "environment only, after a .env file in the working directory has been applied; a\n"
         "variable set to the empty text counts as unset.\n"
         "\n"
         "  GARMIN_EMAIL, GARMIN_PASSWORD   the Garmin Connect account\n"
         "  DATA_DIR                        database and FIT files (default " +
         std::string(kDefaultDataDir) +
         ")\n"
         "  DB_PATH                         the database file (default $DATA_DIR/garmin.db)\n"
         "  GARMIN_BASE_URL                 the remote service (default " +
         kDefaultGarminBaseUrl +
         ")\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR     certificates trusted for HTTPS\n"
         "  HTTPS_PROXY, HTTP_PROXY, NO_PROXY  proxies for the remote service\n"
         "  ROUTER_MODE                     release: no router start-up and redirect lines\n"
         "  LISTEN_ADDRESS                  HOST:PORT, [IPV6]:PORT or :PORT (default :" +
         std::to_string(kDefaultPort) +
         ")\n"
         "  ACCESS_LOG                      off: no access-log line per request\n"
         "  TZ                              time zone of the log lines and the hourly sync\n"
         "  SYNC_HISTORY                    all: fetch the whole history, page by page\n"
         "  GARMIN_SESSION_FILE             keep the signed-in session in this file\n"
         "  SYNC_BACKOFF                    on: wait when the service asks to\n"
         "  IMPORT_DIR                      each sync first imports new FIT files from this "
         "folder\n"
         "\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and exit\n"
         "The README describes each setting, the HTTP interface and the files.\n";
}

}  // namespace trevolo
