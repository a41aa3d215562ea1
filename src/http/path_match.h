// Path matching helpers of the router and the server: splitting a request target, percent
// decoding of paths and query components, the first value of a query parameter, and compiled
// route patterns ("/activities/:id").
//
// Pure functions and immutable values: safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace trevolo {

// Splits a request target (origin form "/path?query", absolute form "http://host/path?query"
// or "*") into the decoded path and the raw query. Fails (kInvalidArgument) on any other form
// and on a malformed "%" escape in the path.
Status ParseRequestTarget(std::string_view target, std::string* path, std::string* raw_query);

// Decodes "%XX" escapes of a path; "+" stays as it is. nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view text);

// Decodes a query component: "+" is a blank, "%XX" a byte. nullopt on a malformed escape.
std::optional<std::string> UnescapeQueryComponent(std::string_view text);

// The first value of the query parameter name in raw_query ("a=1&b=2"), decoded, or nullopt
// when absent. Pairs with a malformed escape or a ";" in the key are skipped.
std::optional<std::string> FirstQueryValue(std::string_view raw_query, std::string_view name);

// A route pattern compiled into segments: literal segments match exactly, ":name" segments
// match exactly one non-empty segment and capture it.
class RoutePattern {
 public:
  // pattern is an absolute path ("/", "/health", "/activities/:id").
  explicit RoutePattern(std::string_view pattern);

  // Whether path matches; on a match appends the captured parameters to params (when given).
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const;

  const std::string& text() const { return text_; }

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool is_param = false;
  };
  std::string text_;               // constant after construction
  std::vector<Segment> segments_;  // constant after construction; empty for "/"
};

}  // namespace trevolo
