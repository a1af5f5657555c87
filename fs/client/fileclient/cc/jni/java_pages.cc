#include "fs/client/fileclient/cc/jni/java_pages.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/common/jni/native.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// The last page that ends at an offset which Java can hold.
constexpr jlong kMaxPageId = std::numeric_limits<jlong>::max() / kPageSize - 1;

struct PageIds {
  explicit PageIds(MemberLookup& in)
      : isCompressed(in.Field("isCompressed", "Z")),
        bbuf(in.Field("bbuf", "Ljava/nio/ByteBuffer;")),
        validStart(in.Field("validStart", "I")),
        validLen(in.Field("validLen", "I")),
        pageId(in.Field("pageId", "J")) {}
  jfieldID isCompressed, bbuf, validStart, validLen, pageId;
};

IdCache<PageIds> pageIds;

const PageIds* GetPageFieldIDs(JNIEnv* env, jobject page) { return IdsOf(env, pageIds, page); }

// Null unless `bbuf` is a direct buffer.
uint8_t* AddressOf(JNIEnv* env, jobject bbuf) {
  return bbuf ? static_cast<uint8_t*>(env->GetDirectBufferAddress(bbuf)) : nullptr;
}

// The pages that Java holds now. Only these may go back to a pool: a buffer that Java made itself,
// a slice of one of ours or one released twice would hand the next taker memory that somebody else
// uses. Java takes and releases a page once for each buffer, not for each read or write.
class JavaLoans {
 public:
  static JavaLoans& Instance() {
    static auto& loans = *new JavaLoans;
    return loans;
  }

  void Lend(const uint8_t* page) {
    const std::lock_guard lock(mutex_);
    lent_.insert(page);
  }

  // False, with nothing changed, unless `page` is out on loan.
  [[nodiscard]] bool TakeBack(const uint8_t* page) {
    const std::lock_guard lock(mutex_);
    return lent_.erase(page) == 1;
  }

 private:
  std::mutex mutex_;  // Guards lent_; a leaf.
  std::unordered_set<const uint8_t*> lent_;
};

uint8_t* TakePage(bool preferShared) {
  uint8_t* const shared = preferShared ? shmem.AllocPage() : nullptr;
  return shared ? shared : AllocOnePage();
}

// Java's own idea of the pool is wrong when the shared one had run out.
void ReturnPage(uint8_t* memory) {
  if (shmem.Contains(memory)) {
    shmem.FreePage(memory);
  } else {
    FreeOnePage(memory);
  }
}

int GiveBuffer(JNIEnv* env, jobject page, jint size, bool inShm) {
  const PageIds* ids = GetPageFieldIDs(env, page);
  if (!ids || size < 0 || size > kPageSize) return EINVAL;
  if (ObjectField(env, page, ids->bbuf)) return 0;
  uint8_t* const memory = TakePage(inShm);
  // On loan before Java can see it, so that every buffer that Java gets may come back.
  try {
    JavaLoans::Instance().Lend(memory);
  } catch (const std::bad_alloc&) {
    ReturnPage(memory);
    return ENOMEM;
  }
  const LocalRef buffer(env, env->NewDirectByteBuffer(memory, size));
  if (ExceptionPending(env) || !buffer) {
    (void)JavaLoans::Instance().TakeBack(memory);
    ReturnPage(memory);
    return ENOMEM;
  }
  env->SetObjectField(page, ids->bbuf, buffer.get());
  return 0;
}

void TakeBack(uint8_t* memory) {
  if (JavaLoans::Instance().TakeBack(memory)) {
    ReturnPage(memory);
  } else {
    TRACE_ERROR(JniCommon, "releaseMemory: %p is no page that Java holds; it is left alone",
                memory);
  }
}

}  // namespace

PageRuns::PageRuns(JNIEnv* env, jobjectArray pages, Use use)
    : env_(env), pages_(pages), use_(use), count_(LengthOf(env, pages)) {
  ahead_ = NextPage();
}

bool PageRuns::Next(PageRun* run) {
  if (!ahead_) return false;
  run->offset = ahead_->offset;
  run->length = 0;
  run->pages = 0;
  do {
    run->iov[run->pages++] = ahead_->bytes;
    run->length += ahead_->bytes.iov_len;
    ahead_ = NextPage();
  } while (ahead_ && Continues(*run, *ahead_));
  return !failed_;
}

bool PageRuns::Continues(const PageRun& run, const Range& page) const {
  if (page.offset != run.end()) return false;
  if (use_ == Use::kRead) return run.pages < PageRun::kMaxReadPages;
  return run.pages < PageRun::kMaxWritePages && page.offset % kPageSize == 0;
}

std::optional<PageRuns::Range> PageRuns::NextPage() {
  if (index_ == count_) return std::nullopt;
  const LocalRef page = ObjectElement(env_, pages_, index_++);
  if (!page && use_ == Use::kRead) return std::nullopt;
  const std::optional<Range> range = page ? RangeOf(page.get()) : std::nullopt;
  failed_ = !range;
  return range;
}

std::optional<PageRuns::Range> PageRuns::RangeOf(jobject page) const {
  const PageIds* ids = GetPageFieldIDs(env_, page);
  if (!ids) return std::nullopt;
  const jlong pageId = env_->GetLongField(page, ids->pageId);
  const jlong start = env_->GetIntField(page, ids->validStart);
  const jlong length = env_->GetIntField(page, ids->validLen);
  const LocalRef bbuf = ObjectField(env_, page, ids->bbuf);
  uint8_t* const memory = AddressOf(env_, bbuf.get());
  if (!memory || pageId < 0 || pageId > kMaxPageId || start < 0 || length < 0 ||
      start + length > std::min<jlong>(kPageSize, env_->GetDirectBufferCapacity(bbuf.get()))) {
    return std::nullopt;
  }
  return Range{static_cast<uint64_t>(pageId * kPageSize + start),
               {memory + start, static_cast<size_t>(length)}};
}

VESK_NATIVE jint Java_com_vesk_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page, jint size,
                                                           jboolean inShm) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI allocateByteBuf -- %lld", size);
  const int err = GiveBuffer(env, page, size, inShm);
  TRACE_DEBUG(JniCommon, " -- Exit JNI allocateByteBuf -- %lld", size);
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                         jboolean /*inShm*/) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI releaseMemory -- ");
  if (uint8_t* const memory = AddressOf(env, bbuf)) TakeBack(memory);
  TRACE_DEBUG(JniCommon, " -- Exit JNI releaseMemory -- ");
  return 0;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Reads hand out plain data, so no page is ever compressed.
VESK_NATIVE jint Java_com_vesk_fs_jni_Page_decompress(JNIEnv*, jobject) { return ENOSYS; }

}  // namespace vesk::fs
