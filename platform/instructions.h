// sm_90a instructions the kernels use, one function (or tiny type) each:
//   warpgroup MMA     warpgroup_fence, mma_64x32x16_ss, mma_64xNx16_rs (and its N = 256 form
//                     mma_64x256x16_rs), warpgroup_commit,
//                     warpgroup_wait<N>, fence_operand
//   descriptors       shared_address + make_sw128_desc (platform/smem_desc.h)
//   matrix store      matrix_store_x4
//   shared access     load_shared_16, store_shared_16 (a tile filled from registers)
//   global access     load_global_16 (cache codes into registers), store_global_16,
//                     store_global_8, prefetch_l2,
//                     prefetch_l2_bytes
//   FP8 conversion    e4m3x2_to_f16x2
//   async copies      async_copy_16 (and async_copy_16_exact, without the L2 hint),
//                     async_copy_commit, async_copy_wait<N>, fence_async_shared
//   named barriers    named_barrier_sync, named_barrier_arrive
//   fast math         ex2_approx, lg2_approx; pack_pair (platform/convert.h)
//   conversion        f32x2_to_e4m3x2
// The sm_90a build goes through CuTe's atoms (platform/cuda), the emulated one through the
// engine (platform/emu).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cutlass/arch/barrier.h>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>
#include <cute/arch/mma_sm90.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "platform/build.h"
#include "platform/convert.h"
#include "platform/smem_desc.h"

namespace vexel::platform {

using Major = cute::SM90::GMMA::Major;
using ScaleOut = cute::SM90::GMMA::ScaleOut;  // Zero: D = A*B, One: D = A*B + D

// CuTe's operations behind mma_64x32x16_ss (both operands from descriptors) and the register
// forms mma_64xNx16_rs (A from registers) for element type T; their MMA_Traits give the
// fragment layouts.
template <class T, Major kMajorA, Major kMajorB>
struct MmaOps;

template <Major kMajorA, Major kMajorB>
struct MmaOps<cutlass::bfloat16_t, kMajorA, kMajorB> {
  using SS = cute::SM90::GMMA::MMA_64x32x16_F32BF16BF16_SS<kMajorA, kMajorB>;
  template <int N>
  using RS =
      decltype(cute::SM90::GMMA::rs_op_selector<cutlass::bfloat16_t, cutlass::bfloat16_t, float,
                                                cute::Shape<cute::_64, cute::Int<N>, cute::_16>,
                                                kMajorA, kMajorB>());
};

template <Major kMajorA, Major kMajorB>
struct MmaOps<cutlass::half_t, kMajorA, kMajorB> {
  using SS = cute::SM90::GMMA::MMA_64x32x16_F32F16F16_SS<kMajorA, kMajorB>;
  template <int N>
  using RS =
      decltype(cute::SM90::GMMA::rs_op_selector<cutlass::half_t, cutlass::half_t, float,
                                                cute::Shape<cute::_64, cute::Int<N>, cute::_16>,
                                                kMajorA, kMajorB>());
};

// The N of the register forms the kernels use, and the emulated device runs.
template <int... N>
struct RegisterFormNs {
  template <int M>
  static constexpr bool kHas = ((M == N) || ...);
};
using RegisterForms = RegisterFormNs<32, 64, 128, 192, 256>;
template <int N>
inline constexpr bool kIsRegisterFormN = RegisterForms::kHas<N>;

namespace detail {
using SsTraits = cute::MMA_Traits<MmaOps<cutlass::bfloat16_t, Major::K, Major::K>::SS>;
template <int N>
using RsTraits = cute::MMA_Traits<MmaOps<cutlass::bfloat16_t, Major::K, Major::MN>::RS<N>>;
}  // namespace detail

// Accumulator floats per thread of the forms, and 32-bit A registers of the register forms: the
// value counts of their fragment layouts.
inline constexpr int kMma64x32Accumulators = cute::size<1>(detail::SsTraits::CLayout{});
template <int N>
inline constexpr int kMma64xNAccumulators = cute::size<1>(typename detail::RsTraits<N>::CLayout{});
inline constexpr int kMma64x256Accumulators = kMma64xNAccumulators<256>;
inline constexpr int kMmaRegisterA =
    cute::size<1>(detail::RsTraits<256>::ALayout{}) * cute::sizeof_bits_v<cutlass::bfloat16_t> / 32;

// The bytes that prefetch_l2 brings into L2: the line that holds its address.
inline constexpr int kPrefetchLineBytes = 128;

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
