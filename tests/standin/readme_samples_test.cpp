// The README's sample answers are what the demo answers: the stand-in and the built service as
// `make demo` runs them (4 activities, the newest yesterday), one sync, then every documented
// `$ curl http://localhost:8888/...` of the README asked in the README's order (of the service
// on the loopback address and its own port) and compared with its sample. What changes from run to
// run is masked on both sides: times, dates, the demo's activity ids and figures (made from the
// date) and Date headers. A sample shortened with
// "..." must match piece by piece; the weekly summary's grouping follows the weekday, so it is
// compared by its keys; /metrics by its families.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "garmin/http_transport.h"
#include "tests/support/test_support.h"

namespace trevolo::standin {
namespace {

struct Sample {
  std::string command;   // after "$ "
  std::string expected;  // the lines below it, without their indent
};

// Every indented "$ curl ... localhost:8888..." block of the README with its output lines (up
// to the next line that is not indented, or the next command).
std::vector<Sample> ReadmeSamples(const std::string& path) {
  std::ifstream in(path);
  std::vector<Sample> samples;
  Sample* open = nullptr;
  for (std::string line; std::getline(in, line);) {
    const bool indented = line.rfind("    ", 0) == 0;
    if (indented && line.rfind("    $ curl", 0) == 0) {
      open = nullptr;
      if (line.find("localhost:8888") == std::string::npos) continue;
      samples.push_back({line.substr(6), ""});
      open = &samples.back();
    } else if (open != nullptr && (indented || line.empty())) {
      open->expected += (line.empty() ? "" : line.substr(4)) + "\n";
    } else {
      open = nullptr;
    }
  }
  for (Sample& s : samples) {
    while (!s.expected.empty() && s.expected.back() == '\n') s.expected.pop_back();
  }
  return samples;
}

std::string Masked(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"), "<T>");
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d)"), "<D>");
  text = std::regex_replace(text, std::regex(R"(\b18\d{9}\b)"), "<ID>");
  text = std::regex_replace(text, std::regex(R"(Date: [^\n]*)"), "Date: <DATE>");
  // The demo's figures are made from the day.
  text = std::regex_replace(text, std::regex(R"(-?\d+(\.\d+)?([eE][-+]?\d+)?)"), "<N>");
  return text;
}

const char* Reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// What curl prints for the command, asked of the service on port: the body, or with -i the
// status line and headers first.
std::string Ask(const std::string& command, const std::string& newest_id, uint16_t port) {
  std::istringstream words(command);
  std::vector<std::string> args;
  for (std::string w; words >> w;) {
    if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') w = w.substr(1, w.size() - 2);
    args.push_back(w);
  }
  bool with_headers = false;
  HttpRequest request;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-i") {
      with_headers = true;
    } else if (args[i] == "-X" && i + 1 < args.size()) {
      request.method = args[++i];
    } else if (args[i].rfind("http://", 0) == 0) {
      request.url = std::regex_replace(args[i], std::regex(R"(\b18\d{9}\b)"), newest_id);
      request.url = std::regex_replace(request.url, std::regex("//localhost:8888"),
                                       "//127.0.0.1:" + std::to_string(port));
    }
  }
  if (request.method == "POST") request.body = "";
  TransportSettings settings;
  settings.timeout = std::chrono::seconds(60);
  Result<HttpResponse> r = HttpTransport(settings).Do(request);
  if (!r.ok()) return "request failed: " + r.error().message();
  std::string out;
  if (with_headers) {
    out = "HTTP/1.1 " + std::to_string(r->status) + " " + Reason(r->status) + "\n";
    for (const HttpHeader& h : r->headers) out += h.name + ": " + h.value + "\n";
    out += "\n";
  }
  out += r->body;
  // As the README's samples end: without the blank lines after an empty body.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The pieces of a shortened sample ("a...b...c") appear in the answer in order.
bool MatchesShortened(const std::string& answer, const std::string& expected) {
  size_t at = 0;
  size_t from = 0;
  while (from <= expected.size()) {
    size_t dots = expected.find("...", from);
    const std::string piece =
        expected.substr(from, dots == std::string::npos ? std::string::npos : dots - from);
    const size_t found = answer.find(piece, at);
    if (found == std::string::npos || (from == 0 && found != 0)) return false;
    at = found + piece.size();
    if (dots == std::string::npos) return true;
    from = dots + 3;
  }
  return true;
}

std::vector<std::string> Families(const std::string& text) {
  std::vector<std::string> types;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) types.push_back(line);
  }
  return types;
}

std::set<std::string> KeysOfItems(const std::string& json_text) {
  std::set<std::string> keys;
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_array()) return {"<not an array>"};
  for (const auto& item : doc) {
    for (const auto& [k, v] : item.items()) keys.insert(k);
  }
  return keys;
}

}  // namespace

void CompareReadmeSamples(const std::string& readme_path, const std::string& newest_id,
                          uint16_t port) {
  const std::vector<Sample> samples = ReadmeSamples(readme_path);
  ASSERT_GE(samples.size(), 8u) << "the README's samples were not found";
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.command);
    if (s.command.find(" -O") != std::string::npos) continue;  // saved to a file, prints nothing
    const std::string answer = Ask(s.command, newest_id, port);
    // With -i the headers come first; the body of a shortened sample is compared in pieces.
    if (s.command.find("/metrics") != std::string::npos) {
      EXPECT_EQ(Families(answer), Families(s.expected)) << answer;
    } else if (s.command.find("/summary/weekly?weeks=4") != std::string::npos) {
      const size_t body = answer.find("\n\n");
      const size_t want_body = s.expected.find("\n\n");
      ASSERT_NE(body, std::string::npos);
      ASSERT_NE(want_body, std::string::npos);
      EXPECT_EQ(KeysOfItems(answer.substr(body + 2)), KeysOfItems(s.expected.substr(want_body + 2)))
          << answer;
      EXPECT_EQ(Masked(answer.substr(0, answer.find("Content-Length"))),
                Masked(s.expected.substr(0, s.expected.find("Content-Length"))));
    } else if (s.expected.find("...") != std::string::npos) {
      EXPECT_TRUE(MatchesShortened(Masked(answer), Masked(s.expected))) << "answer:\n"
                                                                        << answer << "\nsample:\n"
                                                                        << s.expected;
    } else {
      EXPECT_EQ(Masked(answer), Masked(s.expected)) << "answer:\n" << answer;
    }
  }
}

}  // namespace trevolo::standin
