#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "fs/common/compress/compressor.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {

class Key;
class Security;

// Work of the caller's own. `scratch` is the running thread's CompressorScratchMem.
using WorkerFunc = void(void* arg, void* scratch);

// The work area of one operation. The caller owns it, and leaves it and all it points to alone from
// the call until the callback.
struct CompressionWA {
  CompressionWA* next = nullptr;  // For the caller's free lists.
  int err = 0;

  bool doCompress = false;
  bool verifyCRC = false;
  uint32_t compressionType = 0;
  uint8_t* buf = nullptr;  // The plain side.
  uint32_t buflen = 0;
  const iovec* iov = nullptr;  // The compressed side.
  int nIov = 0;
  uint16_t* retlen = nullptr;
  uint32_t* crcOut = nullptr;
  uint32_t crc = 0;

  WorkerFunc* workerFunc = nullptr;  // When set, runs in place of a codec.
  void* workerArg = nullptr;

  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  unsigned cbQid = 0;
  GlobalDispatchWA globWA;
};

// The work area of an encryption or a decryption.
struct SecurityWA {
  CompressionWA compressionwa;
  bool isEncrypt = false;
  Security* security = nullptr;
  const Key* key = nullptr;
  const iovec* inIov = nullptr;
  int inIovLen = 0;
  const uint8_t* inBuf = nullptr;
  int inBufLen = 0;
  const iovec* outIov = nullptr;
  int outIovLen = 0;
  uint8_t* outBuf = nullptr;
  int outBufLen = 0;
  int* retlen = nullptr;
};

// Compresses and encrypts with a completion callback, moving large pieces to background threads.
// The library does not use it; it is there for a host that runs dispatcher queues of its own.
//
// A small piece is done, callback included, before the call returns. The callback of a piece that
// was handed off runs on the caller's dispatcher queue. For a thread that is bound to none this is
// queue 0, where it runs only if the host dispatches that queue.
//
// After Initialize, any number of threads may call at once.
class Compression {
 public:
  // Only more bytes than this are worth a thread switch. No codec takes that many, so a compression
  // or a decompression that is handed off always fails.
  static constexpr uint32_t MinLenForCtxSwitch = 16384;

  // Uses up to three background threads. All objects share them, and they never end.
  void Initialize(int numBgThreads);

  // Completes with 0 or the negative error of Compressor::Compress.
  void Compress(uint32_t compressionType, const uint8_t* inBuf, uint32_t inLen, const iovec* ovec,
                int nOvec, uint16_t* retlen, uint32_t* crc, CallbackFunc* cb, void* cbarg,
                CompressionWA* wa);

  // These complete with 0 or a positive error; EBADE for a wrong checksum, with nothing written.
  // `outBuf` must have room for CompressChunkSize bytes.
  void Decompress(uint32_t compressionType, const iovec* ivec, int nIvec, uint8_t* outBuf,
                  uint32_t outLen, CallbackFunc* cb, void* cbarg, CompressionWA* wa);
  void DecompressAndVerifyCRC(uint32_t compressionType, const iovec* ivec, int nIvec,
                              uint8_t* outBuf, uint32_t outLen, uint32_t crc, CallbackFunc* cb,
                              void* cbarg, CompressionWA* wa);

  // Always handed off when there are background threads.
  void RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb, void* cbarg,
                 CompressionWA* wa);

  // These complete with the result of Security::Encrypt or Security::Decrypt.
  void Encrypt(Security* security, const Key* key, const uint8_t* inBuf, int inBufLen,
               uint8_t* outBuf, int outBufLen, int* retlen, CallbackFunc* cb, void* cbarg,
               SecurityWA* wa);
  void Encrypt(Security* security, const Key* key, const iovec* inIov, int inIovLen,
               const iovec* outIov, int outIovLen, int* retlen, CallbackFunc* cb, void* cbarg,
               SecurityWA* wa);
  void Decrypt(Security* security, const Key* key, const uint8_t* inBuf, int inBufLen,
               uint8_t* outBuf, int outBufLen, int* retlen, CallbackFunc* cb, void* cbarg,
               SecurityWA* wa);
  void Decrypt(Security* security, const Key* key, const iovec* inIov, int inIovLen,
               const iovec* outIov, int outIovLen, int* retlen, CallbackFunc* cb, void* cbarg,
               SecurityWA* wa);
  // Uses the two buffers when `inBuf` is set, and otherwise the two arrays.
  void EncryptDecryptCommon(bool isEncrypt, Security* security, const Key* key,
                            const uint8_t* inBuf, int inBufLen, const iovec* inIov, int inIovLen,
                            uint8_t* outBuf, int outBufLen, const iovec* outIov, int outIovLen,
                            int* retlen, CallbackFunc* cb, void* cbarg, SecurityWA* wa);

 private:
  void Submit(CompressionWA* wa, bool worthHandingOff, CallbackFunc* cb, void* cbarg);

  int numThreads_ = 0;
  // By calling queue, so that each spreads its work over the threads in turn.
  std::array<std::atomic<uint32_t>, GlobalDispatch::CpuQ_Max> numCalls_{};
};

}  // namespace vesk::fs
