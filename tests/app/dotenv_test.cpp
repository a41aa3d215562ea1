/*
 * Checks the dotenv code at two levels. The first test runs a table of file texts through
 * ParseDotenv and compares the ordered assignments, or the exact refusal, without writing a file.
 * The ApplyDotenvTest cases give ApplyDotenv a path inside a temporary directory and read the
 * outcome back with getenv or from the returned Status. The process environment is shared state,
 * so a test first sets or clears, through an EnvGuard, the names it will look at; otherwise a
 * variable inherited from the shell could decide the result.
 */
#include "app/dotenv.h"

#include <fstream>

#include "app/settings.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::ElementsAreArray;
using testing::EnvGuard;
using testing::TempDir;

// One row of the parser table. A well-formed row can stop after want, since the later members have
// defaults. Rows are filled by position, so one that needs env must first spell out malformed as
// false.
struct DotenvCase {
  const char* what;
  std::string text;
  // Expected assignments in order; ignored when malformed.
  DotenvAssignments want;
  bool malformed = false;
  // Set in the environment while parsing, to show that references never read it.
  std::vector<std::pair<std::string, std::string>> env = {};
  // For a malformed file: the error's text exactly, "line N: reason".
  std::string refusal = {};
};

// Builds a row that must be refused. The values follow the member order of DotenvCase, so moving a
// member there means changing this list too; the two empty braces stand for want and env.
DotenvCase Malformed(const char* what, std::string text, std::string refusal) {
  return {what, std::move(text), {}, true, {}, std::move(refusal)};
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The row "dollar forms" packs several rules into one value: with A=x,
// $A-${A}y$A}z${}$ becomes x-xyxz${}$. The first two references each give x, the third takes the
// stray closing brace with it, and ${} and the last $ name nothing and stay as written.
const std::vector<DotenvCase>& Cases() {
  static const std::vector<DotenvCase> kCases = {
      // Unquoted values and the " #" comment rule.
      {"comment after white space", "KEY = value # note", {{"KEY", "value"}}},
      {"hash without white space before it", "KEY=a#b", {{"KEY", "a#b"}}},
      {"last spaced hash starts the comment", "KEY=a # b # c", {{"KEY", "a # b"}}},
      {"hash at the start of the value", "KEY= #x", {{"KEY", "#x"}}},
      {"tab before hash", "KEY=v\t#c", {{"KEY", "v"}}},
      {"no-break space before hash", "KEY=v\xC2\xA0#c", {{"KEY", "v"}}},
      {"U+0085 and U+00A0 trimmed", "KEY=\xC2\xA0 v \xC2\x85", {{"KEY", "v"}}},
      {"backslash is plain", "KEY=a\\nb\\", {{"KEY", "a\\nb\\"}}},
      {"empty value then next line", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"empty value at end of file", "A=", {{"A", ""}}},
      {"lone carriage return ends the value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},

      // Quoted values.
      {"double quotes then comment", "KEY=\"quoted # value\" # note", {{"KEY", "quoted # value"}}},
      {"comment right after closing quote", "KEY=\"v\"#c", {{"KEY", "v"}}},
      {"single-quoted $HOME is literal",
       "KEY='$HOME'",
       {{"KEY", "$HOME"}},
       false,
       {{"HOME", "/h"}}},
      {"single quotes take no escapes", "KEY='a\\nb'", {{"KEY", "a\\nb"}}},
      {"escaped single quote does not close", "KEY='it\\'s'", {{"KEY", "it\\'s"}}},
      {"backslash-n gives a line feed", "KEY=\"a\\nb\\rc\"", {{"KEY", "a\nb\rc"}}},
      {"backslash-t gives t", "KEY=\"a\\tb\"", {{"KEY", "atb"}}},
      {"escaped quotes", "KEY=\"say \\\"hi\\\" now\"", {{"KEY", "say \"hi\" now"}}},
      // The quotes at the end go first, the escaped one among them; its backslash stays.
      {"escaped quote at the end", "KEY=\"say \\\"hi\\\"\"", {{"KEY", "say \"hi\\"}}},
      {"two backslashes give one", "KEY=\"a\\\\b\"", {{"KEY", "a\\b"}}},
      {"escaped backslash before n stays n", "KEY=\"a\\\\nb\"", {{"KEY", "a\\nb"}}},
      {"backslash-dollar stays unexpanded",
       "A=1\nKEY=\"\\$A \\${A}\"",
       {{"A", "1"}, {"KEY", "$A ${A}"}}},
      {"repeated quotes at both ends removed", "KEY=''", {{"KEY", ""}}},
      {"single quotes span lines",
       "KEY='line1\nline2'\nB=2",
       {{"KEY", "line1\nline2"}, {"B", "2"}}},
      {"double quotes span lines", "KEY=\"l1\n  l2\"", {{"KEY", "l1\n  l2"}}},
      {"rest of line holds statements", "A=\"1\" B='2'  C=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},

      // References.
      {"reference to an earlier assignment", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}},
      {"reference never reads the environment", "B=${A}2", {{"B", "2"}}, false, {{"A", "env"}}},
      {"lower-case names are no references", "A=1\nKEY=$home", {{"A", "1"}, {"KEY", "$home"}}},
      {"dollar forms", "A=x\nB=$A-${A}y$A}z${}$", {{"A", "x"}, {"B", "x-xyxz${}$"}}},
      {"reference inside double quotes", "A=x\nB=\"<$A>\"", {{"A", "x"}, {"B", "<x>"}}},
      {"reference to a later assignment is empty", "B=$A.\nA=1", {{"B", "."}, {"A", "1"}}},
      {"backslash-dollar in an unquoted value", "A=1\nB=\\$A", {{"A", "1"}, {"B", "$A"}}},
      {"reference sees the latest earlier value", "A=1\nA=2\nB=$A", {{"A", "2"}, {"B", "2"}}},

      // Names, separators, statements.
      {"later assignment wins", "A=1\nB=x\nA=2", {{"A", "2"}, {"B", "x"}}},
      {"colon separator", "KEY: v", {{"KEY", "v"}}},
      {"export prefix", "export KEY=v\nexport\tB=2", {{"KEY", "v"}, {"B", "2"}}},
      {"export without white space is a name",
       "exportKEY=v\nexport=1",
       {{"exportKEY", "v"}, {"export", "1"}}},
      {"white space inside a name belongs to it", "MY KEY =1", {{"MY KEY", "1"}}},
      {"dots, digits and underscores in names", "a.b_1=1", {{"a.b_1", "1"}}},
      {"comments, blank lines and indentation",
       "# head\n\n   A=1\n\t# inner\n  B=2  \n# tail",
       {{"A", "1"}, {"B", "2"}}},
      {"CRLF line ends", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"bare last name without line end", "A=1\nBARE", {{"A", "1"}}},
      {"bare export at the end", "A=1\nexport  ", {{"A", "1"}}},
      {"empty file", "", {}},

      {"the example of the README",
       "# Garmin account\n"
       "export GARMIN_EMAIL=you@example.com\n"
       "GARMIN_PASSWORD='my secret'      # single quotes: taken literally\n"
       "DATA_DIR=/srv/trevolo\n"
       "DB_PATH=${DATA_DIR}/garmin.db    # refers to the line above\n",
       {{"GARMIN_EMAIL", "you@example.com"},
        {"GARMIN_PASSWORD", "my secret"},
        {"DATA_DIR", "/srv/trevolo"},
        {"DB_PATH", "/srv/trevolo/garmin.db"}}},

      {"the README's quick-start recipe keeps any password",
       "GARMIN_EMAIL='you@example.com'\n"
       "GARMIN_PASSWORD='%s %d\\n\\t$HOME ${X} `id` $(id) \"q\" # not a comment \\ end'\n",
       {{"GARMIN_EMAIL", "you@example.com"},
        {"GARMIN_PASSWORD", "%s %d\\n\\t$HOME ${X} `id` $(id) \"q\" # not a comment \\ end"}},
       false,
       {{"HOME", "/h"}, {"X", "x"}}},
      {"the README's form for a password with a single quote",
       "GARMIN_PASSWORD=\"it's \\$5\"",
       {{"GARMIN_PASSWORD", "it's $5"}}},

      // Malformed files.
      Malformed("byte-order mark", "\xEF\xBB\xBFKEY=v",
                "line 1: UTF-8 byte-order mark at the start of the file"),
      Malformed("hyphen in a name", "GOOD=1\nMY-KEY=v",
                "line 2: unexpected character '-' in variable name"),
      Malformed("bare name followed by a line end", "A=1\nBARE\n",
                "line 2: no \"=\" after the name"),
      Malformed("bare name before the last line", "BARE\nA=1", "line 1: no \"=\" after the name"),
      Malformed("quote in a name", "\"A\"=1", "line 1: unexpected character '\"' in variable name"),
      Malformed("unclosed double quote", "KEY=\"unclosed", "line 1: unclosed double quote"),
      Malformed("unclosed single quote across lines", "KEY='unclosed\nB=2",
                "line 1: unclosed single quote"),
      Malformed("escaped closing quote leaves it open", "KEY=\"a\\\"",
                "line 1: unclosed double quote"),
      Malformed("words after a closing quote", "KEY=\"v\" junk\n",
                "line 1: no \"=\" after the name"),
      Malformed("non-ASCII name", "K\xC3\xA9Y=v",
                "line 1: unexpected character '\\xc3' in variable name"),
      // The line is counted in the file as written: CRLF ends count once, a quoted value
      // spanning lines counts each, and the first broken rule is the one reported.
      Malformed("line count after CRLF ends and a multi-line value",
                "# account\r\nGARMIN_PASSWORD='se\ncret'\r\n\r\nDATA-DIR=/srv\nX-Y=1\n",
                "line 5: unexpected character '-' in variable name"),
      Malformed("unclosed quote reported where it opens", "A=1\nGARMIN_PASSWORD=\"pa$$\nB=2\n",
                "line 2: unclosed double quote"),
      Malformed("a password line without a name", "GARMIN_EMAIL=me@example.com\nhunter2\n",
                "line 2: no \"=\" after the name"),
  };
  return kCases;
}

// Runs the rows against the parser alone. A failed ASSERT ends the whole test at that row, because
// the value or error read next would not be there; a failed EXPECT lets the later rows run.
TEST(ParseDotenvTest, Rules) {
  for (const DotenvCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // One guard per row, made inside the loop, ties a row's variables to that row. HOME set for a
    // quoting row is not meant for the rows after it.
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Result<DotenvAssignments> got = ParseDotenv(c.text);
    if (c.malformed) {
      // The streamed text is evaluated only when the assertion fails, which is just when a value
      // exists to dereference.
      ASSERT_FALSE(got.ok()) << "parsed as " << ::testing::PrintToString(*got);
      EXPECT_EQ(got.error().message(), c.refusal);
      EXPECT_TRUE(got.error().Is(ErrorKind::kDecode));
      // A refused row has no assignments to compare, and ASSERT_OK below would fail for it.
      continue;
    }
    ASSERT_OK(got);
    // Compares count, order and content. For A=1, B=x, A=2 the wanted list is A=2, B=x: a repeated
    // name keeps its first place and takes its last value.
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

// Gives each test its own directory and environment guard, so that a file or variable from one
// test is not an input of the next.
class ApplyDotenvTest : public ::testing::Test {
 protected:
  // Writes the text to the same path on each call, replacing what an earlier call left there.
  // Binary mode keeps line ends and NUL bytes exactly as the test spells them.
  std::string WriteEnvFile(const std::string& text) {
    std::string path = (dir_.path() / ".env").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // caller can open the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  TempDir dir_;
  EnvGuard env_;
};

// Covers the three states a variable can be in before the file is applied. Present with an empty
// value counts as present, so a check for "empty or unset" in ApplyDotenv would break the second
// expectation.
TEST_F(ApplyDotenvTest, SetsOnlyVariablesNotPresent) {
  env_.Set("TREVOLO_T_PRESENT", "from env");
  env_.Set("TREVOLO_T_EMPTY", "");
  // Cleared explicitly, because a value left by the caller's shell would win over the file and
  // fail the last check.
  env_.Unset("TREVOLO_T_ABSENT");
  ASSERT_OK(
      ApplyDotenv(WriteEnvFile("TREVOLO_T_PRESENT=file\nTREVOLO_T_EMPTY=file\n"
                               "TREVOLO_T_ABSENT=file\n")));
  EXPECT_STREQ(std::getenv("TREVOLO_T_PRESENT"), "from env");
  EXPECT_STREQ(std::getenv("TREVOLO_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("TREVOLO_T_ABSENT"), "file");
}

// Three values could come out here, and each would point to a different rule: /from/file if the
// file overrode the environment, an empty path if the settings took the variable as it is, and
// ./data when both rules hold.
TEST_F(ApplyDotenvTest, EmptyDataDirInEnvironmentWinsAndDefaultIsUsed) {
  env_.Set("DATA_DIR", "");
  ASSERT_OK(ApplyDotenv(WriteEnvFile("DATA_DIR=/from/file\n")));
  EXPECT_STREQ(std::getenv("DATA_DIR"), "");
  EXPECT_EQ(ReadSettings().SyncDataDir(), "./data");
}

TEST_F(ApplyDotenvTest, MalformedFileAppliesNothing) {
  env_.Unset("TREVOLO_T_FIRST");
  EXPECT_FALSE(ApplyDotenv(WriteEnvFile("TREVOLO_T_FIRST=1\nBAD-NAME=2\n")).ok());
  EXPECT_EQ(std::getenv("TREVOLO_T_FIRST"), nullptr);
}

TEST_F(ApplyDotenvTest, MissingOrUnreadableFileFails) {
  EXPECT_FALSE(ApplyDotenv((dir_.path() / "absent").string()).ok());
  EXPECT_FALSE(ApplyDotenv(dir_.str()).ok());  // a directory
}

// The entry tells a missing file (nothing more to say) from one that is there but unusable.
TEST_F(ApplyDotenvTest, FailuresSayWhetherTheFileIsMissing) {
  Status missing = ApplyDotenv((dir_.path() / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().message();

  Status directory = ApplyDotenv(dir_.str());
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(directory.error().Is(ErrorKind::kNotFound));
  // The part after the colon is the system's wording for EISDIR, so this expectation depends on
  // the C library's message text.
  EXPECT_EQ(directory.error().message(), "cannot read it: Is a directory");

  // The bad line follows a password line. The exact comparison below shows that the message
  // carries the line number and the offending character but none of the file's values.
  Status malformed = ApplyDotenv(WriteEnvFile("GARMIN_PASSWORD=s3cret\nBAD-NAME=2\n"));
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(malformed.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(malformed.error().message(), "line 2: unexpected character '-' in variable name");
}

// A C string ends at its first NUL, so handing this value to the environment would store "sec" in
// place of the full secret. The entry is left out instead, and the call still succeeds and goes on
// to the next one.
TEST_F(ApplyDotenvTest, ValueTheEnvironmentCannotHoldIsSkippedNotCut) {
  env_.Unset("TREVOLO_T_NUL");
  env_.Unset("TREVOLO_T_NEXT");
  ASSERT_OK(ApplyDotenv(
      WriteEnvFile("TREVOLO_T_NUL=sec" + std::string(1, '\0') + "ret\nTREVOLO_T_NEXT=1\n")));
  // The test builds the NUL with std::string(1, '\0') because a NUL inside the literal would end
  // the text there, and the file would never contain it.
  EXPECT_EQ(std::getenv("TREVOLO_T_NUL"), nullptr) << "set to a shortened value";
  EXPECT_STREQ(std::getenv("TREVOLO_T_NEXT"), "1");
}

// A line such as "=orphan" parses, but its name is empty and no variable can have an empty name.
// Skipping it must neither fail the call nor stop the assignments after it.
TEST_F(ApplyDotenvTest, EmptyNameIsSkipped) {
  env_.Unset("TREVOLO_T_AFTER");
  ASSERT_OK(ApplyDotenv(WriteEnvFile("=orphan\nTREVOLO_T_AFTER=1\n")));
  EXPECT_STREQ(std::getenv("TREVOLO_T_AFTER"), "1");
}

}  // namespace
}  // namespace trevolo
