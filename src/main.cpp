// trevolo: keeps a local copy of a Garmin Connect account's activities and serves it over
// HTTP on port 8888. Configured by the environment and an optional .env file; runs until
// SIGINT or SIGTERM. --help and --version print and exit; other arguments are ignored.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/command_line.h"
#include "app/dotenv.h"
#include "app/main_options.h"
#include "app/stop_signals.h"
#include "util/log.h"
#include "util/version.h"

int main(int argc, char** argv) {
  // --help and --version print and end here, before anything is read, created or started.
  switch (trevolo::ReadCommandLine(argc, argv)) {
    case trevolo::CommandLineRequest::kHelp:
      std::fputs(trevolo::UsageText().c_str(), stdout);
      return 0;
    case trevolo::CommandLineRequest::kVersion:
      std::fputs(trevolo::VersionLine("trevolo").c_str(), stdout);
      return 0;
    case trevolo::CommandLineRequest::kRun:
      break;
  }
  // Two malloc arenas instead of up to eight per CPU: the buffers that the serving threads free
  // after a burst of large answers are reused by all of them and handed back to the system
  // (see the HTTP server), instead of each thread keeping its own.
  mallopt(M_ARENA_MAX, 2);
  // Before any other thread exists: every thread created from here on has SIGINT and SIGTERM
  // blocked; one watcher thread takes them (see stop_signals.h).
  trevolo::InstallStopSignalWatcher();
  // A client that hangs up must not end the service: writes to a closed socket fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Under a file-size limit (ulimit -f, systemd's LimitFSIZE) a too-large export must fail its
  // write ("file write failed: File too large"), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);

  if (trevolo::Status dotenv = trevolo::ApplyDotenv(".env"); !dotenv.ok()) {
    trevolo::Log("No .env file found, using system environment variables");
    // A file that is there but unusable would otherwise look like no file at all.
    if (!dotenv.error().Is(trevolo::ErrorKind::kNotFound)) {
      trevolo::Log(".env refused: " + dotenv.error().message());
    }
  }

  {
    auto shutdown = trevolo::NewSignalQueue();
    trevolo::App app(shutdown, trevolo::MainAppOptions());
    if (trevolo::Status ready = app.init(); !ready.ok()) {
      const std::string failed = "Failed to initialize app:" + ready.error().message();
      if (app.InitFailureNote().empty()) trevolo::LogFatal(failed);
      // The specified line first, then the file it is about.
      trevolo::Log(failed);
      trevolo::LogFatal(app.InitFailureNote());
    }
    app.start();

    trevolo::RegisterStopSignals(shutdown);
    (void)shutdown->Wait();
    app.stop();
    if (!app.AllStopped()) {
      // A sync or a request still under way at the stop's deadline: the process ends here and
      // cuts it off (an activity whose row was not yet written is imported again next time).
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }  // every thread of the service is joined here
  trevolo::EndStopSignalWatcher();
  return 0;
}
