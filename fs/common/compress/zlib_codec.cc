/*
 * Compresses and decompresses one chunk per call with zlib, whose own allocations are served from
 * the caller's scratch memory. NewStream prepares that memory and the stream; one call with
 * Z_FINISH then does all the work, and the stream is ended before the memory is given up. A
 * scratch therefore serves one call at a time. The macro makes zlib's input pointer const, as the
 * input spans require.
 */
#define ZLIB_CONST
#include <zlib.h>

#include <atomic>
#include <cerrno>

#include "fs/common/compress/codecs.h"
#include "fs/common/compress/scratch.h"

uint64_t zlibDeflateCount = 0;
uint64_t zlibInflateCount = 0;

namespace {

constexpr int kLevel = 6;
constexpr int kWindowBits = 13;  // One chunk.
constexpr int kMemoryLevel = 6;

void* AllocFunc(void* memInfo, uInt items, uInt size) {
  // Widened first, because the product of two uInts may not fit in 32 bits.
  return static_cast<MemInfo*>(memInfo)->DumbAlloc(uint64_t{items} * size);
}

void FreeFunc(void* memInfo, void* address) { static_cast<MemInfo*>(memInfo)->DumbFree(address); }

z_stream NewStream(ZLIBScratchMem& memory, BaseCompressor::Bytes in, std::span<uint8_t> out) {
  memory.mi.Init(memory.scratch, sizeof(memory.scratch));
  z_stream stream = {};
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  stream.zalloc = AllocFunc;
  stream.zfree = FreeFunc;
  stream.opaque = &memory.mi;
  return stream;
}

// The counters are plain integers, so concurrent calls must add to them atomically; nothing is
// ordered by them.
void Count(uint64_t& counter) { std::atomic_ref(counter).fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int ZLIBCompressor::Compress(Bytes in, Areas out, uint32_t* crc,
                             CompressorScratchMem& scratch) const {
  ZLIBScratchMem& memory = scratch.zlib;
  z_stream stream = NewStream(memory, in, memory.ioBuf);
  const int started =
      deflateInit2(&stream, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
  if (started != Z_OK) return started;

  const int status = deflate(&stream, Z_FINISH);
  // Must precede DeInit, since it frees the state through FreeFunc. The byte count in `stream`
  // outlives it.
  const int ended = deflateEnd(&stream);
  memory.mi.DeInit();
  // Z_OK here means that ioBuf filled up before the stream was complete.
  if (status != Z_STREAM_END) return status == Z_OK ? Z_BUF_ERROR : status;
  if (ended != Z_OK) return ended;

  const int length = Deliver({memory.ioBuf, stream.total_out}, in.size(), out, crc);
  if (length > 0) Count(zlibDeflateCount);
  return length;
}

int ZLIBCompressor::Decompress(Areas in, uint8_t* out, int outLen,
                               CompressorScratchMem& scratch) const {
  ZLIBScratchMem& memory = scratch.zlib;
  // `out` needs room for a whole chunk even when outLen is smaller, since zlib may write that
  // much.
  z_stream stream =
      NewStream(memory, Contiguous(in, memory.ioBuf), {out, vesk::fs::CompressChunkSize});
  if (const int started = inflateInit(&stream); started != Z_OK) return started;

  const int status = inflate(&stream, Z_FINISH);
  const int ended = inflateEnd(&stream);
  memory.mi.DeInit();
  // Input that runs out before the stream ends is damaged data. Z_BUF_ERROR with input left over
  // means a full output buffer and is returned as it is.
  if (status == Z_NEED_DICT || (status == Z_BUF_ERROR && stream.avail_in == 0)) return Z_DATA_ERROR;
  if (status != Z_STREAM_END) return status;
  if (ended != Z_OK) return ended;

  if (stream.total_out < static_cast<uLong>(outLen)) return -EBADE;
  Count(zlibInflateCount);
  return 0;
}
