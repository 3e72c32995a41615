// Zlib streams of several kinds of data at several levels, strategies and
// flush points: the table that our decoder and the unkelve on lanes are
// held against zlib's inflate on.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace testing_support {

// zlib's stream of `data`, flushed with `flush` every 10,000 bytes unless
// that is Z_NO_FLUSH.
Bytes Compressed(const Bytes& data, int level, int strategy, int flush);

struct Case {
  std::string what;
  Bytes data;
  Bytes stream;
};

// Mixed data, zeros, random bytes, a period of 3, text, a deflate stream and
// nothing, each at levels 6, 1 and 9, stored, with fixed codes, Huffman
// codes only, runs only, and sync and full flushes.
std::vector<Case> Cases();

}  // namespace testing_support
