// The trevolo-fit command: one JSON line per file, in the order given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fit_writer.h"
#include "tests/support/test_support.h"
#include "util/version.h"

namespace trevolo {
namespace {

// Runs the command through the shell and returns its standard output only; standard error is not
// captured and the exit status is dropped. If the pipe cannot be opened the result is "", which
// then fails the caller's exact comparison.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  // Waits for the child to end; the loop above has already read its output up to end of file.
  pclose(pipe);
  return out;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the tool is started on it. Binary mode keeps the FIT bytes unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TrevoloFitTool, PrintsSummaryOrErrorPerFile) {
  testing::TempDir dir;
  const std::string good = dir.str() + "/good.fit";
  const std::string empty = dir.str() + "/empty.fit";
  // The double quotes are literal inside the shell's single quotes, and must come back as \" in
  // the JSON.
  const std::string settings = dir.str() + "/settings \"x\".fit";
  testing::ActivityFileSpec spec;
  spec.record_seconds = 30;
  WriteFile(good, testing::BuildActivityFile(spec));
  WriteFile(empty, "");
  // Only the file type changes, so this file is refused for its type and not for damaged contents.
  spec.file_type = 2;
  WriteFile(settings, testing::BuildActivityFile(spec));

  const std::string out = RunCommand(std::string("'") + TREVOLO_FIT_TOOL + "' --repeat 3 '" + good +
                                     "' '" + empty + "' '" + settings + "'");
  // The whole output is compared, so order and final newlines count too, and --repeat 3 must still
  // give one line per file.
  EXPECT_EQ(
      out, "{\"file\":\"" + good +
               "\",\"start_time\":\"2021-09-08T01:46:40Z\",\"duration_ms\":3600000,"
               "\"distance\":1000000,\"max_heart_rate\":175,\"avg_heart_rate\":140,"
               "\"avg_power\":210,\"calories\":700,\"elevation_gain\":320,\"elevation_loss\":310}\n"
               "{\"file\":\"" +
               empty +
               "\",\"error\":\"failed to decode FIT file: error decoding header: read size: "
               "unexpected EOF\"}\n"
               "{\"file\":\"" +
               dir.str() +
               "/settings \\\"x\\\".fit\",\"error\":\"failed to get activity from FIT: fit file "
               "type is Settings, not Activity\"}\n");
}

// What one run of the tool printed and how it ended.
struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit normally (a crash)
  std::string out;
  std::string err;
};

// Arguments are wrapped in single quotes, which keeps spaces, <, & and " from the shell; an
// argument must therefore not contain a single quote itself.
ToolRun RunTool(const testing::TempDir& dir, const std::vector<std::string>& args) {
  std::string command = std::string("'") + TREVOLO_FIT_TOOL + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  const std::string err_file = dir.str() + "/stderr.txt";
  // The shell truncates this file on each run, so a case sees only its own messages.
  command += " 2>'" + err_file + "'";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
  // Must come before the error file is read: only once the child has ended is its text complete.
  const int wait_status = pclose(pipe);
  // WEXITSTATUS has meaning only after a normal exit; otherwise status keeps its -1, which no case
  // expects.
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  return run;
}

// Every argument gets its line, in order, whatever happened to the others; the status says
// whether all of them decoded.
TEST(TrevoloFitTool, ExitStatusAndALinePerArgument) {
  testing::TempDir dir;
  const std::string good = dir.str() + "/good.fit";
  const std::string bad = dir.str() + "/bad.fit";
  const std::string missing = dir.str() + "/missing.fit";
  const std::string folder = dir.str() + "/folder";
  WriteFile(good, testing::BuildActivityFile(testing::ActivityFileSpec{}));
  WriteFile(bad, "not a FIT file at all");
  std::filesystem::create_directory(folder);
  // Stops before the value, so the cases do not depend on the start time the default spec gives.
  const std::string good_line = "{\"file\":\"" + good + "\",\"start_time\":";
  const std::string bad_line = "{\"file\":\"" + bad + "\",\"error\":\"failed to decode FIT file: ";
  const std::string missing_line =
      "{\"file\":\"" + missing + "\",\"error\":\"cannot read file: No such file or directory\"}";
  const std::string folder_line =
      "{\"file\":\"" + folder + "\",\"error\":\"cannot read file: Is a directory\"}";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    // 0 when all files decoded or for --help and --version, 1 when at least one argument failed, 2
    // when the command line was refused, with nothing on standard output.
    int status;
    std::vector<std::string> line_starts;  // standard output, one entry per line
    std::string err_has;                   // "" when standard error stays empty
  };
  const Case cases[] = {
      {"every file decodes", {good, good}, 0, {good_line, good_line}, ""},
      {"a directory among files", {folder, good}, 1, {folder_line, good_line}, ""},
      {"a missing file between two good ones",
       {good, missing, good},
       1,
       {good_line, missing_line, good_line},
       ""},
      {"a refused file", {bad, good}, 1, {bad_line, good_line}, ""},
      {"all at once",
       {folder, bad, missing, good},
       1,
       {folder_line, bad_line, missing_line, good_line},
       ""},
      {"-- before a name that begins with -",
       {"--", "-x"},
       1,
       {"{\"file\":\"-x\",\"error\":\"cannot read file: No such file or directory\"}"},
       ""},
      {"a name written as the service writes JSON texts",
       {dir.str() + "/odd <&> \xff.fit"},
       1,
       {"{\"file\":\"" + dir.str() +
        "/odd \\u003c\\u0026\\u003e \\ufffd.fit\",\"error\":\"cannot read file: No such file or "
        "directory\"}"},
       ""},
      {"--help", {"--help"}, 0, {"usage: trevolo-fit "}, ""},
      {"--version", {"--version", good}, 0, {"trevolo-fit " + std::string(BuildVersion())}, ""},
      {"no file", {}, 2, {}, "trevolo-fit: no FIT file given\nusage: trevolo-fit "},
      {"unknown option", {"--verbose", good}, 2, {}, "trevolo-fit: unknown option --verbose"},
      {"--repeat without a number", {good, "--repeat"}, 2, {}, "--repeat needs a number"},
      {"--repeat 0", {"--repeat", "0", good}, 2, {}, "not \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = RunTool(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Usage may run over several lines, so just its first is checked. The std::string makes this
    // compare text, not pointers; the case is chosen by its label.
    if (c.what == std::string("--help")) {
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines[0], ::testing::StartsWith(c.line_starts[0]));
    } else {
      // Ends the test on a mismatch, since the loop below indexes both lists by the same i.
      ASSERT_EQ(lines.size(), c.line_starts.size()) << run.out;
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], ::testing::StartsWith(c.line_starts[i]));
      }
    }
    // Needs its own branch, because HasSubstr("") would match whatever was printed.
    if (c.err_has.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, ::testing::HasSubstr(c.err_has));
    }
  }
}

}  // namespace
}  // namespace trevolo
