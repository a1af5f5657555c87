#include "fs/client/fileclient/cc/jni/java_result.h"

#include <span>
#include <utility>

#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

struct ResultIds {
  explicit ResultIds(MemberLookup& in)
      : bufSize(in.Field("bufSize", "I")),
        keyLength(in.Field("keyLength", "I")),
        columnOffsets(in.Field("columnOffsets", "[I")),
        columnLengths(in.Field("columnLengths", "[I")),
        timestamps(in.Field("timestamps", "[J")),
        valueOffsets(in.Field("valueOffsets", "[I")),
        valueLengths(in.Field("valueLengths", "[I")),
        cfIds(in.Field("cfIds", "[I")),
        cellsPerFamily(in.Field("cellsPerFamily", "[I")),
        versions(in.Field("versions", "[I")),
        bbuf(in.Field("bbuf", "Ljava/nio/ByteBuffer;")) {}
  jfieldID bufSize, keyLength, columnOffsets, columnLengths, timestamps, valueOffsets, valueLengths,
      cfIds, cellsPerFamily, versions, bbuf;
};

IdCache<ResultIds> resultIds;

void ParseColumn(void* arg, const char* name, size_t nameLen) {
  auto* prow = static_cast<ParsedRow*>(arg);
  prow->coff.push_back(static_cast<jint>(name - prow->baseAddr));
  prow->clen.push_back(static_cast<jint>(nameLen));
  prow->currentVersions = 0;
}

void ParseVal(void* arg, int64_t version, bool isLast) {
  auto* prow = static_cast<ParsedRow*>(arg);
  prow->ts.push_back(version);
  ++prow->currentVersions;
  if (isLast) prow->versions.push_back(prow->currentVersions);
}

void ParseBin(void* arg, const char* buf, size_t len) {
  auto* prow = static_cast<ParsedRow*>(arg);
  prow->valoff.push_back(static_cast<jint>(buf - prow->baseAddr));
  prow->vallen.push_back(static_cast<jint>(len));
}

constexpr RowColDecoder::TokenCallbacks kCallbacks{
    .StartColumn = ParseColumn, .StartValue = ParseVal, .GetBinary = ParseBin};

// Makes the objects of one result, and nothing more once the JVM has refused one. Entering the JVM
// is most of a scan's cost, so it tests results rather than ask for exceptions, and leaves its
// references to the caller's frame.
class ResultParts {
 public:
  explicit ResultParts(JNIEnv* env) : env_(env) {}

  bool failed() const { return failed_; }

  // `values`, and zeros up to `length`.
  jobject Ints(std::span<const jint> values, size_t length) {
    return Array(values, length, &JNIEnv::NewIntArray, &JNIEnv::SetIntArrayRegion);
  }
  jobject Ints(std::span<const jint> values) { return Ints(values, values.size()); }
  jobject Longs(std::span<const jlong> values) {
    return Array(values, values.size(), &JNIEnv::NewLongArray, &JNIEnv::SetLongArrayRegion);
  }
  jobject Buffer(char* data, jint size) {
    return failed_ ? nullptr : Note(env_->NewDirectByteBuffer(data, size));
  }

 private:
  template <typename Element, typename JavaArray>
  jobject Array(std::span<const Element> values, size_t length,
                JavaArray (JNIEnv::*allocate)(jsize),
                void (JNIEnv::*setRegion)(JavaArray, jsize, jsize, const Element*)) {
    if (failed_) return nullptr;
    const JavaArray array = (env_->*allocate)(static_cast<jsize>(length));
    if (array) (env_->*setRegion)(array, 0, static_cast<jsize>(values.size()), values.data());
    return Note(array);
  }

  jobject Note(jobject made) {
    failed_ = made == nullptr;
    return made;
  }

  JNIEnv* const env_;
  bool failed_ = false;
};

}  // namespace

void ParsedRow::Clear(const char* base) {
  baseAddr = base;
  for (auto* numbers : {&columnsPerFamily, &coff, &clen, &versions, &valoff, &vallen}) {
    numbers->clear();
  }
  ts.clear();
  currentVersions = 0;
}

bool ParsedRow::Parse(const ScannedRow& row) {
  Clear(row.data);
  if (!std::in_range<jint>(row.keyLength + row.rowLength)) return false;

  RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  const char* blob = row.data + row.keyLength;
  for (const int length : std::span(row.fLengths, row.families)) {
    const size_t columnsBefore = coff.size();
    if (decoder.Decode(blob, length, this) != 0) return false;
    columnsPerFamily.push_back(static_cast<jint>(coff.size() - columnsBefore));
    blob += length;
  }
  // A delete marker has a version but no bytes, and a column that was cut off has no count.
  return ts.size() == vallen.size() && versions.size() == clen.size();
}

int SetResult(JNIEnv* env, jobject resultObj, const ScannedRow& row, const ParsedRow& prow,
              KeyInRow keyInRow) {
  const ResultIds* ids = IdsOf(env, resultIds, resultObj);
  if (!ids) return EINVAL;
  const SlowOpTimer timer;
  const size_t cells = prow.vallen.size();
  const size_t columns = prow.clen.size();
  const auto bufSize = static_cast<jint>(row.keyLength + row.rowLength);
  TRACE_DEBUG(JniCommon, "SetResult: Got row with #cells %lld, #columns %lld", cells, columns);

  // Hosts rely on two oddities: the arrays about columns are as long as those about cells, and
  // `cellsPerFamily` counts columns.
  ResultParts make(env);
  const std::pair<jfieldID, jobject> parts[] = {
      {ids->columnOffsets, make.Ints(prow.coff, cells)},
      {ids->columnLengths, make.Ints(prow.clen, cells)},
      {ids->versions, make.Ints(prow.versions, cells)},
      {ids->valueOffsets, make.Ints(prow.valoff)},
      {ids->valueLengths, make.Ints(prow.vallen)},
      {ids->timestamps, make.Longs(prow.ts)},
      {ids->cfIds, make.Ints(std::span(row.fIds, row.families))},
      {ids->cellsPerFamily, make.Ints(prow.columnsPerFamily)},
      {ids->bbuf, make.Buffer(row.data, bufSize)},
  };
  if (make.failed()) return OutOfJavaMemory(env);

  for (const auto& [field, part] : parts) env->SetObjectField(resultObj, field, part);
  env->SetIntField(resultObj, ids->bufSize, bufSize);
  if (keyInRow == KeyInRow::kYes) {
    env->SetIntField(resultObj, ids->keyLength, static_cast<jint>(row.keyLength));
  }
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "SetResult with #cells = %lld, #columns = %lld, took %lld ms", cells,
                columns, *ms);
  }
  return 0;
}

void WithdrawResult(JNIEnv* env, jobject resultObj) {
  if (const ResultIds* ids = IdsOf(env, resultIds, resultObj)) {
    env->SetObjectField(resultObj, ids->bbuf, nullptr);
  }
}

}  // namespace vesk::fs
