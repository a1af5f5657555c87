/*
 * Splits a cell blob into tokens, one per call to RowColParseNext(), by moving the context's
 * position forward. What is read next depends on the token before: after a value marked last comes
 * a column or the end, otherwise a value. Reads go through Skip(), which checks the bytes left
 * before it moves.
 */
#include "fs/common/rowfmt/rowcolparser.h"

#include <cstring>

namespace vesk::fs {
namespace {

bool Skip(RowColParseCtx& ctx, size_t len) {
  if (ctx.bufLeft < len) return false;
  ctx.buf += len;
  ctx.bufLeft -= len;
  return true;
}

template <typename T>
bool Read(RowColParseCtx& ctx, T* value) {
  const char* start = ctx.buf;
  if (!Skip(ctx, sizeof(T))) return false;
  std::memcpy(value, start, sizeof(T));
  return true;
}

template <typename Length>
bool SkipBinary(RowColParseCtx& ctx) {
  ctx.value.binOffset = sizeof(Length);
  Length len = 0;
  return Read(ctx, &len) && Skip(ctx, len);
}

bool SkipPayload(RowColParseCtx& ctx) {
  switch (ctx.value.type) {
    case kRowColMap:
    case kRowColDeleteAll:
    case kRowColDeleteExact:
      return true;
    case kRowColExternalFile:
      return Skip(ctx, sizeof(RowColExtFile));
    case kRowColBinary8:
      return SkipBinary<uint8_t>(ctx);
    case kRowColBinary16:
      return SkipBinary<uint16_t>(ctx);
    case kRowColBinary32:
      return SkipBinary<uint32_t>(ctx);
  }
  return false;
}

bool ParseValue(RowColParseCtx& ctx) {
  uint8_t typeByte = 0;
  if (!Read(ctx, &typeByte)) return false;
  RowColParseCtx::Value& value = ctx.value;
  // The assignment resets the other fields too, so nothing of the previous value survives; a map,
  // which has no version in the blob, keeps 0.
  value = {.isLast = (typeByte & kRowColLastFlag) != 0,
           .type = static_cast<RowColValType>(typeByte & ~kRowColLastFlag)};

  if (value.type != kRowColMap && !Read(ctx, &value.version)) return false;
  if (value.version == kRowColDefaultVersion) value.version = ctx.defaultV;

  // Set after the version is read, so that data and dataLen cover the payload alone; a
  // kRowColBinary16 of 300 bytes gives 302.
  value.data = ctx.buf;
  if (!SkipPayload(ctx)) return false;
  value.dataLen = static_cast<size_t>(ctx.buf - value.data);
  ctx.state = RowColParseCtx::kFoundValue;
  return true;
}

bool ParseColumnOrEnd(RowColParseCtx& ctx) {
  // Only here may the buffer run out; a blob that stops after a column name or an unflagged value
  // fails in ParseValue().
  if (ctx.bufLeft == 0) {
    ctx.state = RowColParseCtx::kFinished;
    return true;
  }
  uint16_t nameLen = 0;
  if (!Read(ctx, &nameLen)) return false;
  ctx.field = {ctx.buf, nameLen};
  if (!Skip(ctx, nameLen)) return false;
  ctx.state = RowColParseCtx::kFoundField;
  return true;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  if (ctx->state == RowColParseCtx::kFinished) return -1;
  const bool columnEnded = ctx->state == RowColParseCtx::kFoundValue && ctx->value.isLast;
  const bool parsed = columnEnded ? ParseColumnOrEnd(*ctx) : ParseValue(*ctx);
  return parsed ? 0 : -1;
}

}  // namespace vesk::fs
