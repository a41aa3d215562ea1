#include "app/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "util/ascii.h"
#include "util/file_descriptor.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

// Length of the inline white space character at s[i] (tab, VT, FF, CR, space, U+0085,
// U+00A0 in UTF-8), or 0. The line feed is not inline white space.
size_t InlineSpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  switch (s[i]) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case '\xC2':
      if (i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
      return 0;
    default:
      return 0;
  }
}

// Length of the white space character of any kind at s[i] (inline white space, the line
// feed, and the other Unicode spaces), or 0.
size_t AnySpaceAt(std::string_view s, size_t i) {
  if (size_t n = InlineSpaceAt(s, i)) return n;
  if (i >= s.size()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (s[i] == '\n') return 1;
  if (i + 2 >= s.size()) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Whether the character that ends right before s[i] is inline white space.
bool InlineSpaceBefore(std::string_view s, size_t i) {
  if (i == 0) return false;
  if (InlineSpaceAt(s, i - 1) == 1) return true;
  return i >= 2 && InlineSpaceAt(s, i - 2) == 2;
}

std::string_view TrimInlineSpace(std::string_view s) {
  while (size_t n = InlineSpaceAt(s, 0)) s.remove_prefix(n);
  while (!s.empty()) {
    if (InlineSpaceAt(s, s.size() - 1) == 1) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && InlineSpaceAt(s, s.size() - 2) == 2) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

bool IsNameChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '.'; }

bool IsReferenceNameChar(char c) { return IsAsciiUpper(c) || IsAsciiDigit(c) || c == '_'; }

std::string Quoted(char c) {
  if (c == '\n') return "'\\n'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    static const char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

using Variables = std::unordered_map<std::string, std::string>;

// Replaces "$NAME" and "${NAME}" by what an earlier statement assigned (or nothing); "\$"
// becomes "$" and what follows it stays as it is.
std::string ExpandReferences(std::string_view s, const Variables& vars) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (s[i] == '$') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '{') ++j;
      size_t k = j;
      while (k < s.size() && IsReferenceNameChar(s[k])) ++k;
      if (k > j) {
        auto it = vars.find(std::string(s.substr(j, k - j)));
        if (it != vars.end()) out += it->second;
        if (k < s.size() && s[k] == '}') ++k;
        i = k;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// The escapes of a double-quoted value, in their two steps: first backslash-n and
// backslash-r (a backslash pairs with the character after it), then every backslash before a
// character other than "$" is dropped.
std::string UnescapeDoubleQuoted(std::string_view s) {
  std::string paired;
  paired.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'n') {
        paired.push_back('\n');
      } else if (s[i + 1] == 'r') {
        paired.push_back('\r');
      } else {
        paired.append(s.substr(i, 2));
      }
      i += 2;
    } else {
      paired.push_back(s[i]);
      ++i;
    }
  }
  std::string out;
  out.reserve(paired.size());
  for (size_t i = 0; i < paired.size();) {
    if (paired[i] == '\\' && i + 1 < paired.size() && paired[i + 1] != '$') {
      out.push_back(paired[i + 1]);
      i += 2;
    } else {
      out.push_back(paired[i]);
      ++i;
    }
  }
  return out;
}

// The first rule that the text breaks at offset `at`, as "line N: reason". The reason names
// the rule and at most the one offending character of a name, never a value.
Error Malformed(std::string_view text, size_t at, std::string_view reason) {
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  return Error("line " + std::to_string(line) + ": " + std::string(reason), ErrorKind::kDecode);
}

// Why the character at s[i] cannot stand in a name.
std::string NameCharacterProblem(std::string_view s, size_t i) {
  if (i == 0 && s.substr(0, 3) == "\xEF\xBB\xBF") {
    return "UTF-8 byte-order mark at the start of the file";
  }
  if (s[i] == '\n') return "no \"=\" after the name";
  return "unexpected character " + Quoted(s[i]) + " in variable name";
}

}  // namespace

Result<DotenvAssignments> ParseDotenv(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  const std::string_view s = text;

  DotenvAssignments result;
  std::unordered_map<std::string, size_t> index;  // name -> position in result
  Variables vars;
  const auto assign = [&](std::string name, std::string value) {
    vars[name] = value;
    auto [it, inserted] = index.emplace(name, result.size());
    if (inserted) {
      result.emplace_back(std::move(name), std::move(value));
    } else {
      result[it->second].second = std::move(value);
    }
  };

  size_t pos = 0;
  while (true) {
    // Between statements: white space of any kind and comment lines.
    while (size_t n = AnySpaceAt(s, pos)) pos += n;
    if (pos >= s.size()) break;
    if (s[pos] == '#') {
      pos = s.find('\n', pos);
      if (pos == std::string_view::npos) break;
      continue;
    }

    if (s.substr(pos, 6) == "export" && InlineSpaceAt(s, pos + 6) > 0) {
      pos += 6;
      while (size_t n = InlineSpaceAt(s, pos)) pos += n;
    }

    // The name, up to the separator.
    const size_t name_start = pos;
    size_t i = pos;
    while (true) {
      if (i >= s.size()) return result;  // a bare name as the last text: assigns nothing
      if (size_t n = InlineSpaceAt(s, i)) {
        i += n;
        continue;
      }
      if (s[i] == '=' || s[i] == ':') break;
      if (!IsNameChar(s[i])) {
        return Malformed(s, i, NameCharacterProblem(s, i));
      }
      ++i;
    }
    std::string name(TrimInlineSpace(s.substr(name_start, i - name_start)));
    pos = i + 1;
    while (size_t n = InlineSpaceAt(s, pos)) pos += n;

    if (pos < s.size() && (s[pos] == '\'' || s[pos] == '"')) {
      const char quote = s[pos];
      size_t close = pos + 1;
      while (close < s.size() && !(s[close] == quote && s[close - 1] != '\\')) ++close;
      if (close >= s.size()) {
        return Malformed(s, pos, quote == '"' ? "unclosed double quote" : "unclosed single quote");
      }
      std::string_view raw = s.substr(pos, close - pos);
      while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
      while (!raw.empty() && raw.front() == quote) raw.remove_prefix(1);
      if (quote == '"') {
        assign(std::move(name), ExpandReferences(UnescapeDoubleQuoted(raw), vars));
      } else {
        assign(std::move(name), std::string(raw));
      }
      pos = close + 1;  // the rest of the line holds further statements
      continue;
    }

    size_t line_end = s.find_first_of("\n\r", pos);
    if (line_end == std::string_view::npos) line_end = s.size();
    std::string_view line = s.substr(pos, line_end - pos);
    // A comment starts at the last "#" that follows inline white space.
    for (size_t j = line.size(); j-- > 1;) {
      if (line[j] == '#' && InlineSpaceBefore(line, j)) {
        line = line.substr(0, j);
        break;
      }
    }
    assign(std::move(name), ExpandReferences(TrimInlineSpace(line), vars));
    pos = line_end;
  }
  return result;
}

void ApplyAssignments(const DotenvAssignments& assignments) {
  // Decide presence for all names first, so that the order of setting carries no meaning.
  std::vector<const std::pair<std::string, std::string>*> missing;
  for (const auto& assignment : assignments) {
    if (std::getenv(assignment.first.c_str()) == nullptr) missing.push_back(&assignment);
  }
  for (const auto* assignment : missing) {
    // A name or value the environment cannot hold (an empty name, a NUL byte that would cut
    // the value short) is skipped.
    if (assignment->second.find('\0') != std::string::npos) continue;
    (void)::setenv(assignment->first.c_str(), assignment->second.c_str(), 0);
  }
}

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int open_errno = errno;
    return Error(std::string("cannot open it: ") + std::strerror(open_errno),
                 open_errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  }
  Result<std::string> text = ReadToEnd(fd.get(), SIZE_MAX);
  if (!text.ok()) return Error("cannot read it: " + text.error().message(), ErrorKind::kIo);
  return text;
}

}  // namespace

Status ApplyDotenv(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  Result<DotenvAssignments> assignments = ParseDotenv(*text);
  if (!assignments.ok()) return assignments.error();
  ApplyAssignments(*assignments);
  return OkStatus();
}

}  // namespace trevolo
