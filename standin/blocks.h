// The stand-in's own checksum and block codecs: slow, and plain enough to be right at a glance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/proto/common.pb.h"

namespace vesk::standin {

inline constexpr size_t kBlockBytes = 8192;

// The XOR of the bytes, each in the lane of its position in a stream; the first is at `position`.
uint32_t Checksum(std::string_view bytes, size_t position = 0);

// Nothing when that would save less than an eighth.
std::optional<std::string> CompressBlock(fs::FileCompressionType type, std::string_view block);

// Nothing unless `compressed` is exactly one whole block.
std::optional<std::string> ExpandBlock(fs::FileCompressionType type, std::string_view compressed);

}  // namespace vesk::standin
