#include "http/access_log.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/ascii.h"
#include "util/decimal_int.h"
#include "util/time_text.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace trevolo {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Appends (reversed) the last prec decimal digits of *v as a fraction, without trailing zeros
// and without the point when they are all zero; leaves *v divided by 10^prec.
void AppendFrac(std::string* out_rev, uint64_t* v, int prec) {
  // Latches at the first non-zero digit from the right, which is what drops trailing zeros but
  // keeps inner ones. With *v = 1500 and prec = 3 the digits 0, 0 are skipped, 5 and the point are
  // pushed, and *v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) out_rev->push_back(static_cast<char>('0' + digit));
    *v /= 10;
  }
  if (print) out_rev->push_back('.');
}

void AppendInt(std::string* out_rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" and "1h0m0s" need that digit.
  if (v == 0) {
    out_rev->push_back('0');
    return;
  }
  while (v > 0) {
    out_rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// Counts code points the way a console column count would (UTF-8 lead bytes).
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Text already at or over the width is appended whole, never cut, so a long value shifts the
// columns after it.
void PadLeft(std::string* out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) out->append(width - n, ' ');
  out->append(s);
}

void PadRight(std::string* out, std::string_view s, size_t width) {
  out->append(s);
  size_t n = RuneCount(s);
  if (n < width) out->append(width - n, ' ');
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not well-formed.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const size_t len = Utf8SequenceLength(s, i);
  if (len != 0) *rune = Utf8CodePoint(s, i, len);
  return len;
}

// Printable runes: letters, marks, numbers, punctuation, symbols and the ASCII blank. Beyond
// ASCII this leaves out the controls, the blanks other than U+0020, the format characters,
// the private-use areas and the noncharacters; unassigned code points count as printable.
bool IsPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE, U+xFFFF of every plane
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3)) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

std::string_view StatusColor(int status) {
  // Bright white on green for 2xx; 1xx and 3xx share black-on-white style, 4xx is on yellow.
  // Whatever is left, 5xx as well as numbers outside 100 to 599, falls through to red.
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // The match is exact, case included; any other method gets the reset sequence and so shows
  // without colour.
  return "\x1b[0m";
}

}  // namespace

// Picks the unit by size: ns, µs or ms below one second, otherwise seconds with minutes and hours
// put in front as needed. 1500 ns gives "1.5µs"; 90.5 s gives "1m30.5s". Hours are the largest
// unit and grow without a day part.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t count = d.count();
  bool negative = count < 0;
  uint64_t u = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(count)
                        : static_cast<uint64_t>(count);
  // Without this case zero would take the nanosecond branch and read "0ns".
  if (u == 0) return "0s";
  std::string rev;  // built from the end
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1'000) {
      rev = "sn";
      AppendFrac(&rev, &u, 0);
    } else if (u < 1'000'000) {
      rev = "s\xb5\xc2";  // "µs" reversed byte-wise
      AppendFrac(&rev, &u, 3);
    } else {
      rev = "sm";
      AppendFrac(&rev, &u, 6);
    }
    AppendInt(&rev, u);
  } else {
    rev = "s";
    // Strips the nine nanosecond digits, leaving u in whole seconds for the divisions by 60 that
    // follow.
    AppendFrac(&rev, &u, 9);
    AppendInt(&rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(&rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t len = DecodeRune(text, i, &r);
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          // The longest escape, \U with eight digits, takes 10 characters plus the terminator.
          char buf[16];
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool IsIpAddress(std::string_view text) {
  // inet_pton needs a terminated string; the limit of 63 leaves room for the terminator in buf.
  if (text.empty() || text.size() > 63) return false;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

// Takes the first X-Forwarded-For item, but only if every item in the list is an IP address; one
// bad or empty item, such as after a trailing comma, discards the whole header. Next comes
// X-Real-IP if it is an address, and last remote_addr, returned without a check.
std::string ClientAddress(const Request& request) {
  std::string_view forwarded = request.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view first;
    bool valid = true;
    std::string_view rest = forwarded;
    bool is_first = true;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (!IsIpAddress(item)) {
        valid = false;
        break;
      }
      if (is_first) first = item, is_first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (valid) return std::string(first);
  }
  std::string_view real_ip = TrimBlanks(request.Header("X-Real-IP"));
  if (IsIpAddress(real_ip)) return std::string(real_ip);
  return request.remote_addr;
}

bool UseColor(const LineSink& sink, const char* term) {
  // An unset TERM, passed as null, does not turn colour off; only the exact value "dumb" does.
  return sink.IsTerminal() && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

std::string FormatAccessLine(const AccessLogEntry& entry, bool color) {
  CivilTime t = Timestamp::Local(entry.end).Wall();

  std::chrono::nanoseconds latency = entry.latency;
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }

  std::string target = entry.path;
  if (!entry.raw_query.empty()) {
    target.push_back('?');
    target += entry.raw_query;
  }

  std::string line;
  line.reserve(128 + target.size());
  line += "[HTTP] ";
  AppendRouterTime(line, t);
  line += " |";
  if (color) line += StatusColor(entry.status);
  line.push_back(' ');
  {
    std::string status;
    AppendZeroPadded(status, entry.status, 1);
    PadLeft(&line, status, 3);
  }
  line.push_back(' ');
  if (color) line += kReset;
  line += "| ";
  PadLeft(&line, FormatDuration(latency), 13);
  line += " | ";
  PadLeft(&line, entry.client_ip, 15);
  line += " |";
  if (color) line += MethodColor(entry.method);
  line.push_back(' ');
  PadRight(&line, entry.method, 7);
  line.push_back(' ');
  if (color) line += kReset;
  line.push_back(' ');
  line += QuoteText(target);
  line.push_back('\n');
  for (size_t i = 0; i < entry.errors.size(); ++i) {
    line += "Error #";
    AppendZeroPadded(line, static_cast<int64_t>(i + 1), 2);
    line += ": ";
    line += entry.errors[i];
    line.push_back('\n');
  }
  return line;
}

}  // namespace trevolo
