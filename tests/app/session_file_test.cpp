/*
 * Saves cookies to a real file in a temporary directory, reads them back, then gives the loader
 * broken files and checks its error text. A load can end in three ways: an error, success without
 * a value when the file is missing, or success with a list. A loaded result is therefore unwrapped
 * twice, first the Result and then the optional. Many broken files carry the marker "topsecret",
 * so a message that quoted the file would be caught.
 */
#include "app/session_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using testing::IsError;
using ::testing::Not;
using testing::TempDir;

TEST(SessionFileTest, SavedCookiesReadBackWithTheirAttributesAndOnlyTheOwnerCanReadThem) {
  TempDir dir;
  const std::string path = dir.str() + "/session.json";
  Result<std::optional<std::vector<Cookie>>> none = LoadSessionFile(path);
  ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt) << "a missing file is normal";

  Cookie a;
  a.name = "SESSIONID";
  a.value = "s3cr3t value";
  // The flag is kept apart from the value, which holds no quotes itself; CookieHeader adds them,
  // as the expected header below shows.
  a.quoted = true;
  a.domain = ".example.com";
  a.path = "/";
  a.max_age = "3600";
  a.secure = true;
  a.http_only = true;
  a.same_site = "Lax";
  Cookie b;
  b.name = "GARMIN-SSO";
  b.value = "1";
  ASSERT_OK(SaveSessionFile(path, {a, b}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; 0600 leaves group and others no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Result<std::optional<std::vector<Cookie>>> loaded = LoadSessionFile(path);
  ASSERT_OK(loaded);
  ASSERT_TRUE(*loaded);
  ASSERT_EQ((*loaded)->size(), 2u);
  const Cookie& c = (**loaded)[0];
  EXPECT_EQ(c.name, "SESSIONID");
  EXPECT_EQ(c.value, "s3cr3t value");
  EXPECT_TRUE(c.quoted);
  EXPECT_EQ(c.domain, ".example.com");
  EXPECT_EQ(c.max_age, "3600");
  EXPECT_TRUE(c.secure && c.http_only);
  EXPECT_EQ(c.same_site, "Lax");
  EXPECT_EQ(CookieHeader(**loaded), "SESSIONID=\"s3cr3t value\"; GARMIN-SSO=1");

  // Saving again replaces the file whole; removing it twice is fine.
  ASSERT_OK(SaveSessionFile(path, {b}));
  // Appending or merging would give more than one cookie here.
  EXPECT_EQ((*LoadSessionFile(path))->size(), 1u);
  EXPECT_OK(RemoveSessionFile(path));
  EXPECT_OK(RemoveSessionFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SessionFileTest, MalformedFilesAreRefusedWithoutQuotingThem) {
  TempDir dir;
  const std::string path = dir.str() + "/session.json";
  struct Case {
    const char* content;
    const char* reason;
  };
  // The cases go from the outside in: syntax, top-level type, list, entry, member. Messages count
  // cookies from 1, and an empty name counts as none.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"SESSIONID=topsecret", "not valid JSON"},
      {R"({"cookies":[{"name":"A","value":"topsecret"})", "not valid JSON"},
      {R"(["topsecret"])", "not a JSON object"},
      {R"({"cookie":[]})", "no list of cookies"},
      {R"({"cookies":"topsecret"})", "no list of cookies"},
      {R"({"cookies":["topsecret"]})", "cookie 1 is not an object"},
      {R"({"cookies":[{"name":"A","value":"x"},{"value":"topsecret"}]})", "cookie 2 has no name"},
      {R"({"cookies":[{"name":"","value":"topsecret"}]})", "cookie 1 has no name"},
      {R"({"cookies":[{"name":"A","value":7}]})", "cookie 1 has a member of the wrong type"},
      {R"({"cookies":[{"name":"A","value":"topsecret","secure":"yes"}]})",
       "cookie 1 has a member of the wrong type"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(path, c.content);
    Result<std::optional<std::vector<Cookie>>> loaded = LoadSessionFile(path);
    EXPECT_THAT(loaded, IsError(c.reason)) << c.content;
    EXPECT_THAT(loaded, IsError(Not(HasSubstr("topsecret"))));
    EXPECT_EQ(testing::ReadFile(path), c.content) << "reading never changes the file";
  }
  EXPECT_THAT(LoadSessionFile(dir.str()), IsError("Is a directory"));

  // The brackets balance, so the text is valid JSON and its depth alone is the reason to refuse
  // it.
  testing::WriteFile(path, R"({"cookies":[{"name":"A","value":"topsecret","x":)" +
                               std::string(200000, '[') + std::string(200000, ']') + "}]}");
  EXPECT_THAT(LoadSessionFile(path), IsError("nesting deeper than 64 levels"));
}

}  // namespace
}  // namespace trevolo
