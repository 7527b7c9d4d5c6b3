// Shared-memory matrix descriptors of the warpgroup MMA for operand tiles with the 128-byte
// swizzle. The descriptor is plain bits over a shared-window address, so both builds use this
// one builder; only the address (shared_address) comes from the build.
#pragma once

#include <cstdint>

#include "platform/build.h"

namespace vexel::platform {

// Byte geometry of the 128-byte swizzle: atoms of 8 rows of 128 bytes, 1024-byte aligned.
inline constexpr std::uint32_t kSw128RowBytes = 128;
inline constexpr std::uint32_t kSw128AtomBytes = 1024;

// Descriptor fields: byte quantities are stored in 16-byte units, 14 bits each.
inline constexpr int kDescUnitShift = 4;
inline constexpr std::uint64_t kDescFieldMask = 0x3fff;
inline constexpr int kDescStartAddressBit = 0;
inline constexpr int kDescLeadingByteOffsetBit = 16;
inline constexpr int kDescStrideByteOffsetBit = 32;
inline constexpr int kDescSwizzleBit = 62;
inline constexpr std::uint64_t kDescSwizzle128B = 1;

// A K-major swizzled tile does not use the leading byte offset; it is written as one 16-byte
// unit, which is what CuTe writes for it.
inline constexpr std::uint32_t kSw128KMajorLeadingByteOffset = 16;

// Descriptor of a 128-byte-swizzled operand starting at shared-window byte `address` (base
// offset 0: the tile's atoms are 1024-byte aligned).
//   K-major:  leading = kSw128KMajorLeadingByteOffset, stride = bytes between 8-row groups along
//             M/N (1024 when the groups are stacked); a 16-element k-step adds 32 to `address`.
//   MN-major: leading = bytes between atoms adjacent along M/N, stride = bytes between 8-row
//             groups along K; a 16-row k-step adds 2048 to `address`.
VEXEL_HOST_DEVICE constexpr std::uint64_t make_sw128_desc(std::uint32_t address,
                                                          std::uint32_t leading_byte_offset,
                                                          std::uint32_t stride_byte_offset) {
  const auto field = [](std::uint32_t bytes) {
    return (std::uint64_t{bytes} >> kDescUnitShift) & kDescFieldMask;
  };
  return field(address) << kDescStartAddressBit |
         field(leading_byte_offset) << kDescLeadingByteOffsetBit |
         field(stride_byte_offset) << kDescStrideByteOffsetBit |
         kDescSwizzle128B << kDescSwizzleBit;
}

// The descriptor of the same operand `bytes` further on in shared memory. The start address
// is the low field, and shared-window addresses stay below 2^18, so the sum never carries into
// the next field: one 32-bit add on the low word, the high word as it is, instead of a rebuilt
// descriptor.
VEXEL_HOST_DEVICE constexpr std::uint64_t advance_sw128_desc(std::uint64_t desc,
                                                             std::uint32_t bytes) {
  const auto low = static_cast<std::uint32_t>(desc) + (bytes >> kDescUnitShift);
  return (desc & ~std::uint64_t{0xffffffffu}) | low;
}

}  // namespace vexel::platform
