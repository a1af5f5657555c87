/*
 * Passes a row's encoded cells on to a sink while counting their bytes per family, so that
 * ListFamilies() can describe the blobs afterwards; StartRow() clears this for the next row.
 */
#include "fs/client/fileclient/cc/table/row_source.h"

#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {

RowWriter::RowWriter(RowColEncoder::PrinterCB sink, void* sinkArg)
    : sink_(sink), sinkArg_(sinkArg) {
  rowEncoder_.Init(CountAndForward, this);
}

void RowWriter::StartRow() {
  deletedAt_.reset();
  families_.clear();
}

RowColEncoder& RowWriter::StartFamily(int32_t id) {
  families_.push_back({.id = id, .length = 0});
  rowEncoder_.Reset();
  return rowEncoder_;
}

void RowWriter::ListFamilies(google::protobuf::RepeatedPtrField<FamilyValueIndex>* out) const {
  for (const Family& family : families_) {
    FamilyValueIndex* index = out->Add();
    index->set_id(family.id);
    index->set_length(static_cast<uint32_t>(family.length));
  }
}

void RowWriter::CountAndForward(void* writer, const char* bytes, size_t len) {
  auto* self = static_cast<RowWriter*>(writer);
  // Counts for the family last started, so StartFamily() must come before any cell.
  self->families_.back().length += len;
  self->sink_(self->sinkArg_, bytes, len);
}

}  // namespace vesk::fs
