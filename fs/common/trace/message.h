#pragma once

#include <cstdint>

namespace vesk::fs {

class TextSink;

// Applies a printf format to the `length` data words of an entry. Writes nothing when `type` and
// `length` describe no shape.
//
// Format and words may come from different files, so printf never sees the whole format: each
// conversion takes the next argument of its kind, and one that has none, or that we do not know
// (such as %n), is written as it stands.
void RenderMessage(TextSink& sink, uint8_t type, uint8_t length, const char* fmt,
                   const uint64_t* data);

}  // namespace vesk::fs
