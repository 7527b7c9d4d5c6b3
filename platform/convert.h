// 16-bit element conversion: round to nearest even through CUTLASS's element types.
#pragma once

#include <cstdint>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include "platform/build.h"

namespace vexel::platform {

// Two floats rounded to T and packed into one register, the first in the low half: the
// register order of MMA fragments, of the matrix store and of paired 16-bit stores.
template <class T>
VEXEL_HOST_DEVICE std::uint32_t pack_pair(float lo, float hi) {
  static_assert(sizeof(T) == 2, "16-bit element types only");
  return std::uint32_t{T(lo).raw()} | std::uint32_t{T(hi).raw()} << 16;
}

}  // namespace vexel::platform
