// trevolo-session: hands the service a session that a browser signed in.
//
//   trevolo-session import COOKIES   keep the Garmin cookies of a Netscape cookie file
//   trevolo-session show             name, domain and expiry of each kept cookie
//   trevolo-session clear            remove the session file
//
// It reads its settings as the service does (the .env file of the working directory, then the
// environment, through the same settings code) and writes GARMIN_SESSION_FILE as the service
// keeps it: mode 0600, written whole. No cookie value is ever printed. Exit status: 0 on
// success, 1 when the command was refused, 2 for a usage error.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/dotenv.h"
#include "app/session_file.h"
#include "app/settings.h"
#include "garmin/cookie_file.h"
#include "util/log.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the limit handed to ReadSmallFile for the cookie file.
constexpr size_t kMaxCookieFileBytes = 16 << 20;

constexpr char kUsage[] =
    "Usage: trevolo-session import COOKIES | show | clear\n"
    "\n"
    "  import COOKIES  keep the cookies of COOKIES (a cookie file in the Netscape format, as\n"
    "                  curl and browsers' cookie-export extensions write it) whose domain is the\n"
    "                  host of GARMIN_BASE_URL, in GARMIN_SESSION_FILE\n"
    "  show            print the name, domain and expiry of each kept cookie (never a value)\n"
    "  clear           remove GARMIN_SESSION_FILE\n"
    "\n"
    "Settings come from the .env file of the working directory and the environment, as the\n"
    "service reads them. The service then starts with that session and signs in only when\n"
    "Garmin refuses it.\n";

// Returns the exit status so that a caller can report and leave in one statement.
int Refused(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int UsageError(std::string_view why) {
  // A string_view need not end in a null byte, so the precision argument tells printf where to
  // stop.
  std::fprintf(stderr, "trevolo-session: %.*s\n\n%s", static_cast<int>(why.size()), why.data(),
               kUsage);
  return 2;
}

// Every check comes before the save, so a bad base URL, an unreadable cookie file or an empty
// selection leaves the present session file as it was.
int Import(const Settings& settings, const std::string& cookie_path) {
  const std::string& session_path = settings.garmin_session_file;
  const std::optional<std::string> host = HostOfBaseUrl(settings.garmin_base_url);
  if (!host) return Refused("GARMIN_BASE_URL names no host: " + settings.garmin_base_url);

  Result<std::string> text = ReadSmallFile(cookie_path, kMaxCookieFileBytes);
  if (!text.ok()) return Refused("Cannot read " + cookie_path + ": " + text.error().message());
  Result<std::vector<CookieFileEntry>> entries = ParseCookieFile(*text);
  if (!entries.ok()) {
    return Refused("Cannot read " + cookie_path + ": " + entries.error().message());
  }
  std::vector<Cookie> kept;
  std::string names;
  for (const CookieFileEntry& entry : *entries) {
    // Cookie files often hold cookies of many sites; those that don't go to the configured host
    // are skipped and never reach the session file.
    if (!CookieGoesToHost(entry, *host)) continue;
    kept.push_back(SessionCookieOf(entry));
    // Collects names only, for the closing message: "a", then "a, b". Values must stay out of this
    // string because it is printed.
    names += (names.empty() ? "" : ", ") + entry.name;
  }
  if (kept.empty()) return Refused("No cookie in " + cookie_path + " is for " + *host);

  // Only a session file of ours, or nothing, is replaced.
  Result<std::optional<std::vector<Cookie>>> existing = LoadSessionFile(session_path);
  // A session file that does not exist is no error here: the result is ok and holds an empty
  // optional, so a first import goes through.
  if (!existing.ok()) {
    return Refused("Refusing to replace " + session_path + ": " + existing.error().message());
  }
  if (Status saved = SaveSessionFile(session_path, kept); !saved.ok()) {
    return Refused("Failed to save session file " + session_path + ": " + saved.error().message());
  }
  std::printf("Imported %zu cookies for %s: %s\n", kept.size(), host->c_str(), names.c_str());
  return 0;
}

int Show(const Settings& settings) {
  const std::string& path = settings.garmin_session_file;
  Result<std::optional<std::vector<Cookie>>> loaded = LoadSessionFile(path);
  if (!loaded.ok())
    return Refused("Cannot read session file " + path + ": " + loaded.error().message());
  // The result has two layers: a failed load was handled above, and an empty optional means there
  // is no file. Only after both checks may **loaded be read.
  if (!*loaded) return Refused("No session file at " + path);
  for (const Cookie& c : **loaded) {
    // An empty domain prints as "-" and an empty expiry as "session", so each line keeps its three
    // fields.
    std::printf("%s domain=%s expires=%s\n", c.name.c_str(),
                c.domain.empty() ? "-" : c.domain.c_str(),
                c.expires.empty() ? "session" : c.expires.c_str());
  }
  return 0;
}

// Loads the file before removing it, so that one which fails to load as a session is refused and
// stays in place.
int Clear(const Settings& settings) {
  const std::string& path = settings.garmin_session_file;
  Result<std::optional<std::vector<Cookie>>> loaded = LoadSessionFile(path);
  if (!loaded.ok()) return Refused("Refusing to remove " + path + ": " + loaded.error().message());
  // Nothing to remove counts as success, so clearing twice exits 0 both times, whereas Show
  // returns 1 when there is no file.
  if (!*loaded) {
    std::printf("No session file at %s\n", path.c_str());
    return 0;
  }
  if (Status removed = RemoveSessionFile(path); !removed.ok()) {
    return Refused("Failed to remove session file " + path + ": " + removed.error().message());
  }
  std::printf("Removed session file %s\n", path.c_str());
  return 0;
}

// Checks the whole command line before it touches .env or the settings, so help and usage errors
// work without any configuration. Help wins wherever it stands, as in "import --help".
int Run(const std::vector<std::string_view>& args) {
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (args.empty()) return UsageError("no command given");
  const std::string_view command = args[0];
  // The count includes the command word itself: "import COOKIES" makes 2, "show" makes 1. An
  // unknown command also gets 1 but is turned away before the count is compared.
  const size_t operands = command == "import" ? 2 : 1;
  if (command != "import" && command != "show" && command != "clear") {
    return UsageError(fmt::format("unknown command \"{}\"", command));
  }
  if (args.size() != operands) {
    return UsageError(command == "import" ? "import takes one cookie file"
                                          : fmt::format("{} takes no argument", command));
  }

  // This must run before ReadSettings, which is to see what .env supplies. A missing .env is
  // normal and passes silently; any other failure is logged, and the command goes on with the
  // settings it can read.
  if (Status dotenv = ApplyDotenv(".env"); !dotenv.ok()) {
    if (!dotenv.error().Is(ErrorKind::kNotFound)) {
      Log(".env refused: " + dotenv.error().message());
    }
  }
  const Settings settings = ReadSettings();
  // Checked once here, so Import, Show and Clear can rely on a path that is not empty.
  if (settings.garmin_session_file.empty()) {
    return Refused(
        "GARMIN_SESSION_FILE is not set: it names the file the service keeps its "
        "session in");
  }
  if (command == "import") return Import(settings, std::string(args[1]));
  if (command == "show") return Show(settings);
  // Only "clear" is left at this point, since other words were rejected above. A new command needs
  // its own branch before this line as well as a place in that check.
  return Clear(settings);
}

}  // namespace
}  // namespace trevolo

int main(int argc, char** argv) {
  try {
    // Skips the program name. The views point into argv, which lasts as long as the process, so
    // nothing is copied.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return trevolo::Run(args);
  } catch (const std::exception& e) {
    // An exception that escapes a command ends with the same status as a refusal, not with an
    // abort.
    std::fprintf(stderr, "trevolo-session: %s\n", e.what());
    return 1;
  }
}
