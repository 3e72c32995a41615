// The unkelve of one large file on several lanes: its zlib stream inflated
// in chunks side by side, and its bytes deciphered in pieces side by side.
//
// The model:
//
// * The body is unscrambled into one buffer that lets go of what is
//   decoded: a round of `lanes` chunks of compressed bytes at a time, and a
//   margin for the last chunk's last block. The next rounds' bytes are
//   read while the lanes decode, on a reads thread, beside the writes on
//   the files thread: so a write that the disk holds up does not hold up
//   the read that the next round waits for.
// * A round's chunks are decoded on the lanes (format/inflate/Chunks.h):
//   the first from the true block start, the others from the first block
//   start found in them, their window unknown, each into at most 2.5
//   symbols a compressed byte. In order, a chunk counts when it starts
//   where the one before it ended; its last 32 KiB are resolved then, the
//   window of the next. A chunk that does not count (a false start, too
//   many bytes, no start found, or damage) is inflated by zlib from the
//   true end of the one before, with that window, block by block, to the
//   first block end at or after the next chunk's start. So the bytes, and
//   the verdict on a damaged stream, are those of the serial inflate.
// * A round's bytes, all of them verified, go into one of two output
//   buffers, each led by the 32 KiB before it, in pieces: a chunk each, or
//   a lane's share of what zlib gave. On the lanes, beside the decode of the
//   next round, each piece's chunk is resolved, its Adler-32 taken (joined
//   in order after) and the piece deciphered apart (Crypt.h). Then the
//   cipher's thread joins the pieces to the true register, in order, and
//   the files thread writes them, while the next round goes into the other
//   buffer.
// * At the end, every rule of the serial unkelve: the zlib header, the last
//   block reached, the Adler-32 right, exactly the stored length, and
//   nothing after the stream.
//
// Memory, at the default chunk of 448 KiB: two rounds of symbols (two bytes
// each), the two output buffers, and the round's compressed bytes with the
// next round's read ahead: some 7.5 MiB a lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/Cause.h"
#include "engine/Pipeline.h"

namespace Kelve {

// As UnkelveStream, for a body read from its first byte after the header,
// on `lanes` lanes of `workers.jobs`. Its memory is let go of on
// `workers.reads` once it has returned, beside what the caller does next,
// and then `held` (what holds its lanes) there too; a pass that takes lanes
// waits for that first.
[[nodiscard]] Cause UnkelveOnLanes(const ReadFunction& read, const WriteFunction& write, CheckPair check,
                                   std::size_t blockSize, std::size_t lanes, Workers& workers,
                                   const ProgressFunction& progress, std::shared_ptr<void> held);

}  // namespace Kelve
