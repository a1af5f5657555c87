// Reading, writing and flushing open files.

#include <cstdlib>
#include <limits>
#include <utility>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/jni/error_value.h"
#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/inode_attributes.h"
#include "fs/client/fileclient/cc/jni/java_pages.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// The results of readRPC that are no counts. At the end of the file it complements the count.
constexpr jint kReadFailed = std::numeric_limits<jint>::max();
// Stands for a read turned away before it began: no usable first page, a name that could not be
// converted or a directory fid that does not parse.
constexpr jint kReadRefused = 0;

constexpr jint kAdviseDontNeed = 0;

// Takes null, so a handle from Java can be tested here before anything is read through it.
bool IsOpenRegularFile(const Inode* inode) {
  return inode && inode->Valid() && inode->fileType() == FTRegular;
}

// The Java field `offset` is a long that carries the hint's chunkIdx, not a position in bytes.
struct HintIds {
  explicit HintIds(MemberLookup& in)
      : cid(in.Field("cid", "I")),
        cinum(in.Field("cinum", "I")),
        uniq(in.Field("uniq", "I")),
        offset(in.Field("offset", "J")) {}
  jfieldID cid, cinum, uniq, offset;
};

IdCache<HintIds> hintIds;

// The object in which Java carries a SecondaryFid from one read to the next. Reads do as well
// without, so one that is null or lacks a field is passed over.
class JavaHint {
 public:
  JavaHint(JNIEnv* env, jobject object)
      : env_(env), object_(object), ids_(IdsOf(env, hintIds, object)) {}

  SecondaryFid Load() const {
    if (!ids_) return {};
    SecondaryFid hint;
    // Read before the rest because a cid of 0 alone decides that there is no hint; the other
    // fields may then hold anything.
    hint.cid = env_->GetIntField(object_, ids_->cid);
    // A fresh object, or a hole that may have been written since.
    if (hint.cid == 0) return {};
    hint.cinum = env_->GetIntField(object_, ids_->cinum);
    hint.uniq = env_->GetIntField(object_, ids_->uniq);
    hint.chunkIdx = env_->GetLongField(object_, ids_->offset);
    return hint;
  }

  // Writes back whatever the read left in the hint. Should its cid be 0, the next Load() yields an
  // empty hint, so nothing has to be cleared separately.
  void Store(const SecondaryFid& hint) const {
    if (!ids_) return;
    env_->SetLongField(object_, ids_->offset, hint.chunkIdx);
    env_->SetIntField(object_, ids_->cid, hint.cid);
    env_->SetIntField(object_, ids_->cinum, hint.cinum);
    env_->SetIntField(object_, ids_->uniq, hint.uniq);
  }

 private:
  JNIEnv* const env_;
  const jobject object_;
  const HintIds* const ids_;
};

// One call of readRPC. A file that it had to open is closed with it, unless Java takes it.
class PageReader {
 public:
  // With a null inode, ReadByName() must come before Read(), which otherwise has neither an inode
  // nor a fid to go by.
  PageReader(VesClient* client, Inode* inode) : client_(client), given_(inode) {}

  // For want of an inode: reads `name` in the directory `fid`, or with a null name the file `fid`.
  void ReadByName(const FidMsg& fid, const char* name) {
    // The fid is copied, so the caller's message may end at once. The name is kept only as a
    // pointer and must last until Read() returns.
    fid_ = FidKey::Of(fid);
    name_ = name;
  }

  // The bytes read, or a negative error.
  int Read(PageRuns& runs, SecondaryFid* hint, bool* eof) {
    // Takes the runs in order until one fails, the end of the file is met or no run is left. A
    // file opened during one run serves the runs after it.
    int total = 0;
    for (PageRun run; !*eof && runs.Next(&run);) {
      // Keeps the sum strictly below kReadFailed, so that no count can be mistaken for it. With
      // 2147483000 bytes read, a run of 646 is still taken, giving 2147483646, while one of 647
      // would give 2147483647 and is refused.
      if (run.length >= kReadFailed - total) return -EOVERFLOW;
      const int got = ReadRun(run, hint, eof);
      TRACE_DEBUG(JniCommon, "1:RPC: off %lld, pages %lld, err %lld, eof %lld", run.offset,
                  run.pages, got, *eof);
      // The bytes of earlier runs are not reported once a later run fails; the whole call counts
      // as failed.
      if (got < 0) return got;
      // A short read also means the end of the file: if a run of 65536 bytes yields 10000, eof is
      // set and no further run is asked for.
      total += got;
      *eof |= got < run.length;
    }
    // Next() returning false does not say why the runs stopped, so failed() is asked before the
    // total is believed.
    return runs.failed() ? -EINVAL : total;
  }

  // Null as long as the read goes by fid alone. It can change from one run to the next, since both
  // Open() and ReadRPC() may fill opened_.
  Inode* inode() const { return given_ ? given_ : opened_.get(); }
  // Gives up the reference without closing the file. The handle that comes back is dropped because
  // Java has already been told it. If the inode was given by Java, opened_ is empty and nothing
  // happens.
  void LeaveOpen() { HandToJava(std::move(opened_)); }

 private:
  int ReadRun(const PageRun& run, SecondaryFid* hint, bool* eof) {
    // Without the file's chunk size, only what the primary fid holds can be found.
    if (!inode() && run.end() > kClusterSize) {
      // Open() passes on errors from several calls and a positive EINVAL of its own; whatever the
      // sign, Read() needs a negative number.
      if (const int err = Open()) return -std::abs(err);
    }
    uint64_t localBytes = 0;
    // Asked again, since Open() may just have supplied the inode. Otherwise ReadRPC() gets the
    // address of opened_ and may itself leave an open file there.
    if (!inode()) {
      return client_->ReadRPC(fid_.ToMsg(), name_, run.offset, run.length, run.pages,
                              run.iov.data(), eof, hint, &localBytes, &opened_);
    }
    // So that the read sees earlier writes. Their failure is for the writer to learn.
    static_cast<void>(inode()->FlushBuffers(run.end() - 1));
    return client_->ReadRPC(inode(), run.offset, run.length, run.pages, run.iov.data(), eof, hint,
                            &localBytes);
  }

  // Fills opened_ and returns 0, or returns an error of either sign. A name is opened within the
  // directory; without one the fid is the file itself, whose attributes are fetched first because
  // OpenInode() needs them.
  int Open() {
    const FidMsg fid = fid_.ToMsg();
    if (name_) return client_->OpenFid(fid, name_, {}, &opened_);
    VesClntFileAttr fattr;
    // Taken before the attributes are requested, so that it is never later than what they
    // describe. Taken afterwards, it could make them pass for newer than a change that happened
    // during the call.
    const InodeTab::Moment asked = client_->itab().Now();
    if (const int err = client_->GetAttr(fid, &fattr)) return err;
    if (!fattr.isRegular()) return EINVAL;
    opened_ = client_->OpenInode(fid, fattr, asked);
    return 0;
  }

  VesClient* const client_;
  Inode* const given_;
  FidKey fid_;
  const char* name_ = nullptr;
  InodeRef opened_;
};

std::string ReadName(const Inode* inode) { return inode ? inode->name() : "for openFid2"; }

// Looks at the first element only. Gaps further on are left to PageRuns.
bool HasFirstPage(JNIEnv* env, jobjectArray pages, const Inode* inode) {
  if (LengthOf(env, pages) == 0) {
    TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- %s numPages <= 0", ReadName(inode));
    return false;
  }
  if (!ObjectElement(env, pages, 0)) {
    TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- %s NULL page", ReadName(inode));
    return false;
  }
  return true;
}

// Parses the directory of a read by name, and notes its servers if Java knows them.
bool FindDirectory(JNIEnv* env, VesClient* client, jstring pFidStr, jlongArray ipsArr,
                   FidMsg* dir) {
  const UtfChars text(env, pFidStr);
  // Also covers a null string, which createFidFromStr() reports as unparsable.
  if (createFidFromStr(text.c_str(), dir) != 0) {
    TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- Invalid pfid %s", text.c_str());
    return false;
  }
  const std::optional<std::vector<uint64_t>> servers = ReadLongs(env, ipsArr);
  // The servers only help to find the directory's cluster, so without them, or with a cid of 0,
  // the read goes on all the same.
  if (servers && dir->cid() != 0) client->AddIpsToCache(dir->cid(), *servers);
  return true;
}

// Hands each run to WriteBuffered() and stops at the first error. Runs taken before that are not
// withdrawn, so a failed call may still have written part of the pages.
int WritePages(JNIEnv* env, VesClient* client, Inode* inode, jobjectArray pages) {
  if (!pages) return -EINVAL;
  PageRuns runs(env, pages, PageRuns::Use::kWrite);
  for (PageRun run; runs.Next(&run);) {
    const int taken =
        client->WriteBuffered(inode, run.offset, run.length, run.pages, run.iov.data());
    if (taken < 0) return taken;
  }
  return runs.failed() ? -EINVAL : 0;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_readRPC(JNIEnv* env, jclass, jlong clntPtr,
                                                         jlong filePtr, jobjectArray pageArray,
                                                         jobject sFid, jstring pFidStr,
                                                         jlongArray ipsArr, jstring file,
                                                         jobject errorValue, jobject iattr) try {
  VesClient* const client = ClientOf(clntPtr);
  Inode* const inode = InodeOf(filePtr);
  TRACE_DEBUG(JniCommon, " -- Enter JNI readRPC -- %s ", ReadName(inode));
  // A null handle is no error here: it selects the read by name below. Only a handle that is given
  // but does not stand for an open regular file fails.
  if (inode && !IsOpenRegularFile(inode)) {
    TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- %s, Invalid inode", inode->name());
    return kReadFailed;
  }
  if (!HasFirstPage(env, pageArray, inode)) return kReadRefused;

  PageReader reader(client, inode);
  // Declared in this scope, not in the block below, because the reader keeps the pointer until
  // Read() is done.
  const UtfChars name(env, inode ? nullptr : file);
  if (!inode) {
    FidMsg dir;
    // A null `file` is not a failure. It leaves a null name, and pFidStr then denotes the file
    // itself rather than its directory.
    if (name.failed() || !FindDirectory(env, client, pFidStr, ipsArr, &dir)) return kReadRefused;
    reader.ReadByName(dir, name.c_str());
  }

  const JavaHint javaHint(env, sFid);
  SecondaryFid hint = javaHint.Load();
  PageRuns runs(env, pageArray, PageRuns::Use::kRead);
  bool eof = false;
  const int count = reader.Read(runs, &hint, &eof);
  // Leaving here keeps Java's hint as it was and closes any file that this call opened, as the
  // reader is destroyed with it still in hand.
  if (count < 0) {
    TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- %s err = %lld", ReadName(inode), count);
    return kReadFailed;
  }

  javaHint.Store(hint);
  // A file that this call opened stays open only if Java has learnt its handle, and so can close
  // it.
  const bool inError = FillFilePtr(env, errorValue, ToHandle(reader.inode()));
  // Worked out apart from inError, so that the attributes are filled even if errorValue already
  // took the handle. They need an inode, which a read by fid may have done without.
  const bool inAttributes =
      iattr && reader.inode() && GetInodeAttrFieldIDs(env, iattr, *reader.inode()).has_value();
  if (inError || inAttributes) reader.LeaveOpen();
  TRACE_DEBUG(JniCommon, " -- Exit JNI readRPC -- %s ", ReadName(inode));
  // The complement keeps the count and marks the end in one int: 5000 bytes return 5000, or -5001
  // at the end. A plain minus could not mark an empty read, whereas ~0 is -1. Java gets the count
  // back with another complement.
  return eof ? ~count : count;
} catch (const std::exception& failure) {
  // A C++ exception must not unwind into the JVM, so it becomes a Java one. By now the locals of
  // the body are destroyed, and a file still held by the reader is closed.
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_writeRPC(JNIEnv* env, jclass, jlong clntPtr,
                                                          jlong filePtr, jobjectArray pageArray,
                                                          jlong flushToPos, jboolean flushToServer,
                                                          jobject userInfo) try {
  VesClient* const client = ClientOf(clntPtr);
  Inode* const inode = InodeOf(filePtr);
  if (!IsOpenRegularFile(inode)) {
    // A null inode is reported with the fid of the default message, as the trace needs three
    // numbers either way.
    const FidMsg& fid = inode ? inode->primaryFid() : FidMsg::default_instance();
    TRACE_DEBUG(JniCommon, "JNI writeRPC, Invalid inode: %llu.%llu.%llu", VESK_FID_ARGS(fid));
    return -EINVAL;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI writeRPC -- %s", inode->name());
  // Comes before the pages, so that they are written for this user; if it fails, nothing is
  // buffered.
  int err = SetThreadUser(env, client, userInfo);
  if (err == 0) err = WritePages(env, client, inode, pageArray);
  TRACE_DEBUG(JniCommon, " -- Exit JNI writeRPC -- %s", inode->name());
  if (err != 0) return err;
  // Buffered data may reach the server long after the call that wrote it. Without a flush, the
  // result is therefore the error recorded on the inode so far, and a failure of these pages may
  // only show in a later call.
  return flushToServer ? inode->FlushBuffers(flushToPos) : inode->wbufErr();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_flushJniBuffers(JNIEnv* env, jclass,
                                                                 jlong /*clntPtr*/, jlong filePtr,
                                                                 jlong flushToPos) try {
  Inode* const inode = InodeOf(filePtr);
  TRACE_DEBUG(JniCommon, " -- Enter JNI flushJniBuffers -- %s", NameOf(inode));
  // A null handle is an error here, though the traces around it put up with one.
  const int err = inode ? inode->FlushBuffers(flushToPos) : -EINVAL;
  TRACE_DEBUG(JniCommon, " -- Exit JNI flushJniBuffers -- ");
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_adviseFile(JNIEnv* env, jclass, jlong clntPtr,
                                                            jlong filePtr, jint type, jlong offset,
                                                            jlong count) try {
  Inode* const inode = InodeOf(filePtr);
  if (!inode) return -EINVAL;
  // Advice is optional by nature, so a kind that is not handled counts as success. The handle is
  // checked first and is refused whatever the kind.
  if (type != kAdviseDontNeed) return 0;
  TRACE_DEBUG(JniCommon, " -- Enter JNI advise DONTNEED-- %s", inode->name());
  const int err = ClientOf(clntPtr)->AdviseFile(inode, ADVISE_FILE_DONTNEED, offset, count);
  TRACE_DEBUG(JniCommon, " -- Exit JNI advise DONTNEED-- ");
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
