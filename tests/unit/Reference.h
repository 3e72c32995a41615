// The kelved format built the slow, plain way, layer after layer over whole
// buffers: the reference that the streamed stages and the whole procedure
// are held against.
#pragma once

#include <span>
#include "TestSupport.h"

#include "format/Crypt.h"
#include "format/Format.h"

namespace testing_support {

// The cipher written out literally: the register is fed the plaintext byte.
Bytes ReferenceEncipher(const Bytes& input, const Crypt::CipherKey& key);

// The scrambler as written out byte by byte: the counters step before each
// byte, odd positions in a block use a, even ones b.
Bytes ReferenceScramble(const Bytes& input, std::size_t blockSize, Kelve::CheckPair check, Kelve::Direction direction);

// The stage over a whole buffer: false, with nothing written, when the
// lengths differ.
[[nodiscard]] bool Encipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            const Crypt::CipherKey& key);
[[nodiscard]] bool Decipher(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            const Crypt::CipherKey& key);

// One whole block scrambled byte by byte: the counters a and b run on across
// blocks; the choice between them restarts with every block.
void ScrambleBlock(std::span<std::uint8_t> block, std::uint8_t& a, std::uint8_t& b, Kelve::Direction direction);

// The container: the length as 4 little-endian bytes, then zlib's one-shot
// stream of the data at the default level.
Bytes ReferenceContainer(const Bytes& data);

// A kelved file around any container: the header, then the container
// scrambled.
Bytes ReferenceKelveOfContainer(const Bytes& container, const std::string& password, std::size_t blockSize);

// A whole kelved file: header, then the scrambled container of the
// enciphered bytes.
Bytes ReferenceKelve(const Bytes& plain, const std::string& password, std::size_t blockSize);

}  // namespace testing_support
