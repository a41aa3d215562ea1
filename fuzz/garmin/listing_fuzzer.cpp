// The activity listing decoder on arbitrary bytes: no crash, and every decoded text is valid
// UTF-8 (ill-formed input bytes become U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "garmin/listing_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto listing = trevolo::DecodeListing(body);
  if (!listing.ok()) return 0;
  for (const auto& a : listing->ActivityList) {
    for (const std::string* text : {&a.ActivityName, &a.StartTimeLocal}) {
      if (trevolo::ToValidUtf8(*text) != *text) std::abort();
    }
    if (a.ActivityType && !a.ActivityType->is_object()) std::abort();
    if (a.ActivityType) (void)a.ActivityType->dump();  // throws on invalid UTF-8
  }
  return 0;
}
