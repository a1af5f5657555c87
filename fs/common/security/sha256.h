/*
 * Declares a one-shot SHA-256 that returns its 32-byte digest by value.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vesk::fs {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);

}  // namespace vesk::fs
