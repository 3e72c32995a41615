// The compressed container: the data's length as 4 little-endian bytes (the
// low 32 bits of the size), then a zlib stream of the data. Both directions
// stream file to file, with memory bounded by zlib's state and two buffers.
#pragma once

#include <string>

namespace Compress {

// The target is created new with the source's permission bits; on any
// failure it is deleted again and false is returned.
bool CompressFile(const std::string& source, const std::string& target);

// Restores exactly as many bytes as the length field gives. Fails on a short
// length field, a damaged stream, a stream with fewer bytes than the length,
// and a stream that ends at the length with a wrong or missing check value.
bool DecompressFile(const std::string& source, const std::string& target);

}  // namespace Compress
