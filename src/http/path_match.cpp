/*
 * Takes request targets and query strings apart and matches decoded paths against compiled route
 * patterns. ParseRequestTarget() cuts the target at its first "?" and decodes just the path; the
 * query stays raw until FirstQueryValue() splits it into pairs and decodes them one by one.
 * Splitting before decoding keeps an escaped separator as data. A RoutePattern is compiled once
 * into segments, which Match() then walks alongside a path without changing any state.
 */
#include "http/path_match.h"

#include "util/ascii.h"

namespace trevolo {
namespace {

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be inside the text: "%4" fails here because 0 + 2 reaches its size of 2,
      // while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view text) { return Unescape(text, false); }

std::optional<std::string> UnescapeQueryComponent(std::string_view text) {
  return Unescape(text, true);
}

// The outputs are written on success alone, so after an error both still hold what the caller had
// in them.
Status ParseRequestTarget(std::string_view target, std::string* path, std::string* raw_query) {
  std::string_view rest = target;
  if (rest == "*") {
    *path = "*";
    raw_query->clear();
    return OkStatus();
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (maybe empty).
    size_t scheme_end = rest.find("://");
    // A scheme of at least one character is needed, so "://host/" and a bare "host:443" are both
    // refused.
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return Error("invalid request target", ErrorKind::kInvalidArgument);
    }
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  std::string_view raw_path = rest;
  std::string_view query;
  // The cut comes before decoding, so "/a%3Fb" is a path containing a question mark and has no
  // query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  std::optional<std::string> decoded = UnescapePath(raw_path);
  if (!decoded) return Error("invalid URL escape in path", ErrorKind::kInvalidArgument);
  *path = decoded->empty() ? "/" : std::move(*decoded);
  raw_query->assign(query);
  return OkStatus();
}

std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    if (size_t amp = raw_query.find('&'); amp != std::string_view::npos) {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    } else {
      raw_query = {};
    }
    if (pair.empty()) continue;
    std::string_view raw_key = pair;
    std::string_view raw_value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    // Tested on the raw key, so a key with an escaped semicolon ("%3B") is still accepted.
    if (raw_key.find(';') != std::string_view::npos) continue;
    std::optional<std::string> key = UnescapeQueryComponent(raw_key);
    if (!key) continue;
    std::optional<std::string> value = UnescapeQueryComponent(raw_value);
    // A bad value skips the pair even when its key matches, and a later duplicate can answer:
    // "a=%zz&a=2" gives "2" for a.
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

RoutePattern::RoutePattern(std::string_view pattern) : text_(pattern) {
  std::string_view rest = pattern;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    Segment seg;
    if (!piece.empty() && piece.front() == ':') {
      seg.is_param = true;
      seg.text.assign(piece.substr(1));
    } else {
      seg.text.assign(piece);
    }
    segments_.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    // The empty literal segment makes a final slash significant: "/a/" compiles to "a" and "",
    // which matches "/a/" but not "/a".
    if (rest.empty()) segments_.push_back(Segment{});  // pattern with a final slash
  }
}

// Each segment consumes one slash and the text up to the next. For "/activities/:id" and
// "/activities/42" the position goes from 0 to 11 to 14, the path's size, so it matches.
bool RoutePattern::Match(std::string_view path,
                         std::vector<std::pair<std::string, std::string>>* params) const {
  if (segments_.empty()) return path == "/";
  size_t pos = 0;
  size_t captured = 0;
  for (const Segment& seg : segments_) {
    if (pos >= path.size() || path[pos] != '/') return false;
    ++pos;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (seg.is_param) {
      if (piece.empty()) return false;
      ++captured;
    } else if (piece != seg.text) {
      return false;
    }
    pos = end;
  }
  // Text left over means the path has more segments than the pattern, as with "/activities/42/" in
  // the example above.
  if (pos != path.size()) return false;
  // Captures are gathered in a second pass, once the match is certain, so a failed attempt leaves
  // params untouched and the caller can try the next pattern with the same vector.
  if (params != nullptr && captured > 0) {
    pos = 0;
    for (const Segment& seg : segments_) {
      ++pos;
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      if (seg.is_param) params->emplace_back(seg.text, std::string(path.substr(pos, end - pos)));
      pos = end;
    }
  }
  return true;
}

}  // namespace trevolo
