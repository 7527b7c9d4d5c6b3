// sm_90a instructions the decode kernel uses, one function (or tiny type) each:
//   warpgroup MMA     warpgroup_fence, mma_64x64x16_ss, mma_64x256x16_rs, warpgroup_commit,
//                     warpgroup_wait<N>, fence_operand
//   descriptors       shared_address + make_sw128_desc (platform/smem_desc.h)
//   matrix store      matrix_store_x4
//   async copies      async_copy_16, async_copy_commit, async_copy_wait<N>, fence_async_shared
//   named barriers    named_barrier_sync, named_barrier_arrive
//   fast math         ex2_approx, lg2_approx; pack_pair (platform/convert.h)
// The sm_90a build goes through CuTe's atoms (platform/cuda), the emulated one through the
// engine (platform/emu).
#pragma once

#include <cstdint>
#include <cstring>

#include <cutlass/arch/barrier.h>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>
#include <cute/arch/mma_sm90_gmma.hpp>

#include "platform/build.h"
#include "platform/convert.h"
#include "platform/smem_desc.h"

namespace vexel::platform {

using Major = cute::SM90::GMMA::Major;
using ScaleOut = cute::SM90::GMMA::ScaleOut;  // Zero: D = A*B, One: D = A*B + D

// Accumulator floats per thread of the two MMA shapes, and A registers of the register form.
inline constexpr int kMma64x64Accumulators = 32;
inline constexpr int kMma64x256Accumulators = 128;
inline constexpr int kMmaRegisterA = 4;

// Named barrier ids are CUTLASS's user ids: hardware barrier kNamedBarrierBase + id.
inline constexpr unsigned kNamedBarrierBase =
    cutlass::arch::NamedBarrier::ReservedNamedBarrierCount;
inline constexpr unsigned kNamedBarrierCount =
    cutlass::arch::NamedBarrier::HardwareMaxNumNamedBarriers - kNamedBarrierBase;

}  // namespace vexel::platform

#if defined(VEXEL_EMULATED)
#include "platform/emu/instructions.h"
#else
#include "platform/cuda/instructions.cuh"
#endif
