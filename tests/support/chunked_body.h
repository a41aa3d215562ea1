// DecodeChunked: the body of an answer sent in chunked transfer coding, read back from the bytes
// after its head, for tests that check what a streamed answer carried.
//
//   ChunkedBody b = DecodeChunked(answer->body);
//   EXPECT_TRUE(b.complete);       // the last chunk ("0\r\n\r\n") came
//   EXPECT_EQ(b.body, expected);   // the chunks' data, joined
//
// Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevolo::testing {

struct ChunkedBody {
  std::string body;        // the data of the whole chunks read, joined
  bool complete = false;   // the last chunk and its empty trailer came
  bool malformed = false;  // a size line or a chunk's end was not of the coding's form
  size_t chunks = 0;       // data chunks read
  size_t used = 0;         // bytes of the input read (what follows belongs to the next answer)
};

ChunkedBody DecodeChunked(std::string_view wire);

}  // namespace trevolo::testing
