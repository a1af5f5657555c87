/*
 * Turns a cell blob into callbacks by driving RowColParseNext() until it finishes or fails. Column
 * names go straight to StartColumn, while values pass through ReportValue(), which picks the
 * callback by type.
 */
#include "fs/common/rowfmt/rowcoldecoder.h"

#include <cstring>

#include "fs/common/rowfmt/rowcolparser.h"

namespace vesk::fs {
namespace {

template <typename Callback, typename... Args>
void Report(Callback callback, Args... args) {
  if (callback != nullptr) callback(args...);
}

void ReportValue(const RowColDecoder::TokenCallbacks& cbs, const RowColParseCtx::Value& value,
                 void* arg) {
  if (value.type != kRowColMap) Report(cbs.StartValue, arg, value.version, value.isLast);
  switch (value.type) {
    case kRowColMap:
      break;
    case kRowColDeleteAll:
      Report(cbs.GetDelete, arg);
      break;
    case kRowColDeleteExact:
      Report(cbs.GetDeleteExact, arg, value.version);
      break;
    case kRowColExternalFile: {
      RowColExtFile file;
      // The payload may lie at any address, so it is copied out rather than read through a cast
      // pointer.
      std::memcpy(&file, value.data, sizeof(file));
      Report(cbs.GetExtFile, arg, file.cid, file.cinum, file.uniq);
      break;
    }
    case kRowColBinary8:
    case kRowColBinary16:
    case kRowColBinary32:
      // The length prefix is left out: a 5-byte value of type kRowColBinary8 has a dataLen of 6
      // and is reported as 5 bytes.
      Report(cbs.GetBinary, arg, value.data + value.binOffset, value.dataLen - value.binOffset);
      break;
  }
}

}  // namespace

int RowColDecoder::Decode(const char* buf, size_t len, void* arg) const {
  RowColParseCtx ctx{.buf = buf, .bufLeft = len};
  while (RowColParseNext(&ctx) == 0) {
    if (ctx.state == RowColParseCtx::kFinished) return 0;
    if (ctx.state == RowColParseCtx::kFoundField) {
      Report(cbs_->StartColumn, arg, ctx.field.name, ctx.field.nameLen);
    } else {
      ReportValue(*cbs_, ctx.value, arg);
    }
  }
  return -1;
}

}  // namespace vesk::fs
