#include "fs/common/security/compression.h"

#include <algorithm>
#include <mutex>

#include "fs/common/base/thread.h"
#include "fs/common/compress/xor_crc32.h"
#include "fs/common/security/security.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

constexpr int kMaxThreads = GlobalDispatch::CpuQ_CompressMax - GlobalDispatch::CpuQ_Compress1 + 1;

void CompressionThread(unsigned qid) {
  GlobalDispatch::SetMyCpuQid(qid);
  for (;;) GlobalDispatch::Dispatch(/*forever=*/true);
}

// Returns how many of the `wanted` threads run. A queue must never get a second one.
int EnsureThreads(int wanted) {
  static std::mutex mutex;
  static int running = 0;
  std::lock_guard lock(mutex);
  for (; running < wanted; ++running) {
    const unsigned qid = GlobalDispatch::CpuQ_Compress1 + running;
    if (StartDetachedThread("vesk-compress", [qid] { CompressionThread(qid); }) != 0) break;
  }
  return std::min(running, wanted);
}

int VerifyAndDecompress(const CompressionWA& wa, CompressorScratchMem* scratch) {
  if (wa.verifyCRC) {
    if (const int err = XorCrc32::VerifyCRC(wa.iov, wa.nIov, wa.crc)) return err;
  }
  const int length = Compressor::Decompress(wa.compressionType, wa.iov, wa.nIov, wa.buf,
                                            static_cast<int>(wa.buflen), scratch);
  return length < 0 ? -length : 0;
}

void HandleCompDecomp(CompressionWA* wa, CompressorScratchMem* scratch) {
  if (wa->workerFunc != nullptr) {
    wa->workerFunc(wa->workerArg, scratch);
  } else if (wa->doCompress) {
    wa->err = Compressor::Compress(wa->compressionType, wa->buf, wa->buflen, wa->iov, wa->nIov,
                                   wa->retlen, wa->crcOut, scratch);
  } else {
    wa->err = VerifyAndDecompress(*wa, scratch);
  }
}

void HandleCompressionWork(void* arg, int /*err*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  HandleCompDecomp(wa, CreateCompressScratchMem());
  GlobalDispatch::ExecuteAt(wa->cbQid, wa->cb, wa->cbarg, wa->err, GlobalDispatch::id(),
                            &wa->globWA);
}

template <typename... Args>
int EncryptOrDecrypt(const SecurityWA& wa, Args... data) {
  return wa.isEncrypt ? Security::Encrypt(wa.key, data..., wa.retlen)
                      : Security::Decrypt(wa.key, data..., wa.retlen);
}

void EncryptDecryptWorker(void* arg, void* /*scratch*/) {
  SecurityWA& wa = *static_cast<SecurityWA*>(arg);
  wa.compressionwa.err = wa.inBuf != nullptr
                             ? EncryptOrDecrypt(wa, wa.inBuf, wa.inBufLen, wa.outBuf, wa.outBufLen)
                             : EncryptOrDecrypt(wa, wa.inIov, wa.inIovLen, wa.outIov, wa.outIovLen);
}

bool IsLarge(uint64_t length) { return length > Compression::MinLenForCtxSwitch; }

uint64_t InputLength(const SecurityWA& wa) {
  return wa.inBuf != nullptr ? std::max(wa.inBufLen, 0) : TotalLength(wa.inIov, wa.inIovLen);
}

void PrepareCodec(CompressionWA* wa, bool doCompress, uint32_t compressionType, uint8_t* buf,
                  uint32_t buflen, const iovec* iov, int nIov) {
  wa->workerFunc = nullptr;
  wa->doCompress = doCompress;
  wa->verifyCRC = false;
  wa->compressionType = compressionType;
  wa->buf = buf;
  wa->buflen = buflen;
  wa->iov = iov;
  wa->nIov = nIov;
}

}  // namespace

void Compression::Initialize(int numBgThreads) {
  numThreads_ = EnsureThreads(std::clamp(numBgThreads, 0, kMaxThreads));
  for (std::atomic<uint32_t>& calls : numCalls_) calls = 0;
}

void Compression::Submit(CompressionWA* wa, bool worthHandingOff, CallbackFunc* cb, void* cbarg) {
  wa->err = 0;
  wa->cb = cb;
  wa->cbarg = cbarg;
  wa->cbQid = GlobalDispatch::GetMyQid();
  if (worthHandingOff && numThreads_ > 0) {
    const unsigned qid = GlobalDispatch::CpuQ_Compress1 + ++numCalls_[wa->cbQid] % numThreads_;
    GlobalDispatch::ExecuteAt(qid, HandleCompressionWork, wa, 0, GlobalDispatch::id(), &wa->globWA);
    return;
  }
  HandleCompDecomp(wa, CreateCompressScratchMem());
  cb(cbarg, wa->err);
}

void Compression::Compress(uint32_t compressionType, const uint8_t* inBuf, uint32_t inLen,
                           const iovec* ovec, int nOvec, uint16_t* retlen, uint32_t* crc,
                           CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  PrepareCodec(wa, /*doCompress=*/true, compressionType, const_cast<uint8_t*>(inBuf), inLen, ovec,
               nOvec);
  wa->retlen = retlen;
  wa->crcOut = crc;
  Submit(wa, IsLarge(inLen), cb, cbarg);
}

void Compression::Decompress(uint32_t compressionType, const iovec* ivec, int nIvec,
                             uint8_t* outBuf, uint32_t outLen, CallbackFunc* cb, void* cbarg,
                             CompressionWA* wa) {
  PrepareCodec(wa, /*doCompress=*/false, compressionType, outBuf, outLen, ivec, nIvec);
  Submit(wa, IsLarge(outLen), cb, cbarg);
}

void Compression::DecompressAndVerifyCRC(uint32_t compressionType, const iovec* ivec, int nIvec,
                                         uint8_t* outBuf, uint32_t outLen, uint32_t crc,
                                         CallbackFunc* cb, void* cbarg, CompressionWA* wa) {
  PrepareCodec(wa, /*doCompress=*/false, compressionType, outBuf, outLen, ivec, nIvec);
  wa->verifyCRC = true;
  wa->crc = crc;
  Submit(wa, IsLarge(outLen), cb, cbarg);
}

void Compression::RunWorker(void* workerArg, WorkerFunc* workerFunc, CallbackFunc* cb, void* cbarg,
                            CompressionWA* wa) {
  wa->workerFunc = workerFunc;
  wa->workerArg = workerArg;
  Submit(wa, /*worthHandingOff=*/true, cb, cbarg);
}

void Compression::EncryptDecryptCommon(bool isEncrypt, Security* security, const Key* key,
                                       const uint8_t* inBuf, int inBufLen, const iovec* inIov,
                                       int inIovLen, uint8_t* outBuf, int outBufLen,
                                       const iovec* outIov, int outIovLen, int* retlen,
                                       CallbackFunc* cb, void* cbarg, SecurityWA* wa) {
  wa->isEncrypt = isEncrypt;
  wa->security = security;
  wa->key = key;
  wa->inIov = inIov;
  wa->inIovLen = inIovLen;
  wa->inBuf = inBuf;
  wa->inBufLen = inBufLen;
  wa->outIov = outIov;
  wa->outIovLen = outIovLen;
  wa->outBuf = outBuf;
  wa->outBufLen = outBufLen;
  wa->retlen = retlen;
  wa->compressionwa.workerFunc = EncryptDecryptWorker;
  wa->compressionwa.workerArg = wa;
  Submit(&wa->compressionwa, IsLarge(InputLength(*wa)), cb, cbarg);
}

void Compression::Encrypt(Security* security, const Key* key, const uint8_t* inBuf, int inBufLen,
                          uint8_t* outBuf, int outBufLen, int* retlen, CallbackFunc* cb,
                          void* cbarg, SecurityWA* wa) {
  EncryptDecryptCommon(/*isEncrypt=*/true, security, key, inBuf, inBufLen, nullptr, 0, outBuf,
                       outBufLen, nullptr, 0, retlen, cb, cbarg, wa);
}

void Compression::Encrypt(Security* security, const Key* key, const iovec* inIov, int inIovLen,
                          const iovec* outIov, int outIovLen, int* retlen, CallbackFunc* cb,
                          void* cbarg, SecurityWA* wa) {
  EncryptDecryptCommon(/*isEncrypt=*/true, security, key, nullptr, 0, inIov, inIovLen, nullptr, 0,
                       outIov, outIovLen, retlen, cb, cbarg, wa);
}

void Compression::Decrypt(Security* security, const Key* key, const uint8_t* inBuf, int inBufLen,
                          uint8_t* outBuf, int outBufLen, int* retlen, CallbackFunc* cb,
                          void* cbarg, SecurityWA* wa) {
  EncryptDecryptCommon(/*isEncrypt=*/false, security, key, inBuf, inBufLen, nullptr, 0, outBuf,
                       outBufLen, nullptr, 0, retlen, cb, cbarg, wa);
}

void Compression::Decrypt(Security* security, const Key* key, const iovec* inIov, int inIovLen,
                          const iovec* outIov, int outIovLen, int* retlen, CallbackFunc* cb,
                          void* cbarg, SecurityWA* wa) {
  EncryptDecryptCommon(/*isEncrypt=*/false, security, key, nullptr, 0, inIov, inIovLen, nullptr, 0,
                       outIov, outIovLen, retlen, cb, cbarg, wa);
}

}  // namespace vesk::fs
