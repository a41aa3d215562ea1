#include "app/session_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file_writer.h"
#include "util/json_nesting.h"
#include "util/state_file.h"

namespace trevolo {
namespace {

using nlohmann::json;

constexpr mode_t kSessionFileMode = 0600;

Error Malformed(std::string why) { return Error(std::move(why), ErrorKind::kDecode); }

// The text member name of a cookie object; false when present but not text.
bool ReadText(const json& item, const char* name, std::string& out) {
  const auto it = item.find(name);
  // An absent member counts as success and leaves out untouched, so the cookie keeps its default
  // there.
  if (it == item.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows ReadText's contract for booleans: a number such as 1 or the text "true" is refused, not
// converted.
bool ReadFlag(const json& item, const char* name, bool& out) {
  const auto it = item.find(name);
  if (it == item.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

Result<std::optional<std::vector<Cookie>>> LoadSessionFile(const std::string& path,
                                                           std::string* not_private) {
  Result<std::string> text = ReadStateFile(path);
  if (!text.ok()) {
    // Having no file is a normal outcome: it gives an empty optional, which differs from the empty
    // vector that {"cookies":[]} gives.
    if (text.error().kind() == ErrorKind::kNotFound) {
      return std::optional<std::vector<Cookie>>();
    }
    return text.error();
  }
  // This has to come before the parse, so that text refused for its nesting never reaches the
  // parser.
  if (Status nesting = CheckJsonNesting(*text); !nesting.ok()) return nesting.error();
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Malformed("not valid JSON");
  if (!doc.is_object()) return Malformed("not a JSON object");
  const auto list = doc.find("cookies");
  if (list == doc.end() || !list->is_array()) return Malformed("no list of cookies");

  std::vector<Cookie> cookies;
  for (const json& item : *list) {
    // Each accepted item adds one cookie, so size plus one is the item's position counted from 1:
    // after two good cookies, a bad third is "cookie 3".
    const size_t n = cookies.size() + 1;
    if (!item.is_object()) return Malformed(fmt::format("cookie {} is not an object", n));
    Cookie c;
    // ReadText also succeeds when the name is absent, so the empty test is what catches a missing
    // name.
    if (!ReadText(item, "name", c.name) || c.name.empty()) {
      return Malformed(fmt::format("cookie {} has no name", n));
    }
    if (!ReadText(item, "value", c.value) || !ReadFlag(item, "quoted", c.quoted) ||
        !ReadText(item, "domain", c.domain) || !ReadText(item, "path", c.path) ||
        !ReadText(item, "expires", c.expires) || !ReadText(item, "max_age", c.max_age) ||
        !ReadFlag(item, "secure", c.secure) || !ReadFlag(item, "http_only", c.http_only) ||
        !ReadText(item, "same_site", c.same_site)) {
      return Malformed(fmt::format("cookie {} has a member of the wrong type", n));
    }
    cookies.push_back(std::move(c));
  }
  // Only a file that reads as a session of ours is touched.
  std::string why_not = MakeStateFilePrivate(path);
  // Failing to restrict the mode does not fail the load: the cookies are still returned and the
  // reason goes out through this pointer.
  if (not_private != nullptr) *not_private = std::move(why_not);
  return std::optional<std::vector<Cookie>>(std::move(cookies));
}

Status SaveSessionFile(const std::string& path, const std::vector<Cookie>& cookies) {
  json list = json::array();
  for (const Cookie& c : cookies) {
    list.push_back({{"name", c.name},
                    {"value", c.value},
                    {"quoted", c.quoted},
                    {"domain", c.domain},
                    {"path", c.path},
                    {"expires", c.expires},
                    {"max_age", c.max_age},
                    {"secure", c.secure},
                    {"http_only", c.http_only},
                    {"same_site", c.same_site}});
  }
  const json doc = {{"cookies", std::move(list)}};
  // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD; the default
  // handler would throw from dump instead.
  return WriteFileWhole(path, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                        kSessionFileMode);
}

Status RemoveSessionFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return OkStatus();
  return Error(std::generic_category().message(errno), ErrorKind::kIo);
}

}  // namespace trevolo
