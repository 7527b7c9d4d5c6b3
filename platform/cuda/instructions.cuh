// sm_90a instructions through CuTe's atoms; inline PTX only where CuTe has no function.
#pragma once

#include <cstdint>
#include <utility>

#include <cutlass/arch/barrier.h>
#include <cutlass/bfloat16.h>
#include <cutlass/half.h>
#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/arch/util.hpp>
#include <cute/numeric/int.hpp>

namespace vexel::platform {

namespace detail {

template <class Atom, std::size_t... I>
__device__ __forceinline__ void mma_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                       float (&d)[kMma64x32Accumulators], ScaleOut scale_d,
                                       std::index_sequence<I...>) {
  Atom::fma(desc_a, desc_b, d[I]..., scale_d);
}

template <class Atom, int N, std::size_t... I>
__device__ __forceinline__ void mma_rs(const std::uint32_t (&a)[kMmaRegisterA],
                                       std::uint64_t desc_b, float (&d)[kMma64xNAccumulators<N>],
                                       ScaleOut scale_d, std::index_sequence<I...>) {
  Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[I]..., scale_d);
}

}  // namespace detail

// ---- warpgroup MMA

__device__ __forceinline__ void warpgroup_fence() { cute::warpgroup_arrive(); }

template <class T, Major kMajorA, Major kMajorB>
__device__ __forceinline__ void mma_64x32x16_ss(std::uint64_t desc_a, std::uint64_t desc_b,
                                                float (&d)[kMma64x32Accumulators],
                                                ScaleOut scale_d) {
  detail::mma_ss<typename MmaOps<T, kMajorA, kMajorB>::SS>(
      desc_a, desc_b, d, scale_d, std::make_index_sequence<kMma64x32Accumulators>{});
}

template <int N, class T, Major kMajorB>
__device__ __forceinline__ void mma_64xNx16_rs(const std::uint32_t (&a)[kMmaRegisterA],
                                               std::uint64_t desc_b,
                                               float (&d)[kMma64xNAccumulators<N>],
                                               ScaleOut scale_d) {
  static_assert(kIsRegisterFormN<N>);
  detail::mma_rs<typename MmaOps<T, Major::K, kMajorB>::template RS<N>, N>(
      a, desc_b, d, scale_d, std::make_index_sequence<kMma64xNAccumulators<N>>{});
}

template <class T, Major kMajorB>
__device__ __forceinline__ void mma_64x256x16_rs(const std::uint32_t (&a)[kMmaRegisterA],
                                                 std::uint64_t desc_b,
                                                 float (&d)[kMma64x256Accumulators],
                                                 ScaleOut scale_d) {
  mma_64xNx16_rs<256, T, kMajorB>(a, desc_b, d, scale_d);
}

__device__ __forceinline__ void warpgroup_commit() { cute::warpgroup_commit_batch(); }

template <int N>
__device__ __forceinline__ void warpgroup_wait() {
  cute::warpgroup_wait<N>();
}

// Keeps the compiler from moving accesses of MMA registers across the fence or the wait.
template <int N>
__device__ __forceinline__ void fence_operand(float (&regs)[N]) {
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
}

template <int N>
__device__ __forceinline__ void fence_operand(std::uint32_t (&regs)[N]) {
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
}

// A descriptor: the compiler treats it as changed here, so it computes the k-steps' descriptors
// from it where they are used instead of keeping one register pair per k-step alive.
__device__ __forceinline__ void fence_operand(std::uint64_t& desc) {
  asm volatile("" : "+l"(desc)::"memory");
}

// ---- descriptors

__device__ __forceinline__ std::uint32_t shared_address(const void* p) {
  return cute::cast_smem_ptr_to_uint(p);
}

// ---- 8x8 matrix store

__device__ __forceinline__ void matrix_store_x4(void* row_address, std::uint32_t r0,
                                                std::uint32_t r1, std::uint32_t r2,
                                                std::uint32_t r3) {
  cute::SM90_U32x4_STSM_N::copy(r0, r1, r2, r3, *static_cast<cute::uint128_t*>(row_address));
}

// ---- 16-byte shared load and store (ld.shared.v4.b32, st.shared.v4.b32)

// Volatile, so that it stays ahead of the async copies the thread then issues into the same
// bytes: a shared load reads when it issues, before any later copy can land.
__device__ __forceinline__ uint4 load_shared_16(const void* shared_src) {
  uint4 v;
  asm volatile("ld.shared.v4.b32 {%0, %1, %2, %3}, [%4];"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "r"(cute::cast_smem_ptr_to_uint(shared_src)));
  return v;
}

__device__ __forceinline__ void store_shared_16(void* shared_dst, uint4 value) {
  *static_cast<uint4*>(shared_dst) = value;
}

// ---- 16-byte global load of read-only data (ld.global.nc.L1::no_allocate.v4.b32): the cache
// is read once per block, so it bypasses L1 and stays in L2 for the other row tiles.

__device__ __forceinline__ uint4 load_global_16(const void* global_src) {
  uint4 v;
  asm volatile("ld.global.nc.L1::no_allocate.v4.b32 {%0, %1, %2, %3}, [%4];"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "l"(global_src));
  return v;
}

// st.global.v4.b32 and .v2.b32: a 16- or 8-byte store, at an address that is a multiple of it.
__device__ __forceinline__ void store_global_16(void* global_dst, uint4 value) {
  *static_cast<uint4*>(global_dst) = value;
}
__device__ __forceinline__ void store_global_8(void* global_dst, uint2 value) {
  *static_cast<uint2*>(global_dst) = value;
}

// prefetch.global.L2: the line of `global_src` into L2, with nothing waiting for it.
__device__ __forceinline__ void prefetch_l2(const void* global_src) {
  asm volatile("prefetch.global.L2 [%0];" : : "l"(global_src));
}

// cp.async.bulk.prefetch.L2.global: `bytes` (a multiple of 16) from `global_src` (16-byte
// aligned) into L2, exactly those, with nothing waiting for them.
__device__ __forceinline__ void prefetch_l2_bytes(const void* global_src, std::uint32_t bytes) {
  asm volatile("cp.async.bulk.prefetch.L2.global [%0], %1;" : : "l"(global_src), "r"(bytes));
}

// ---- FP8 conversion

// cvt.rn.f16x2.e4m3x2: the two e4m3 codes of `codes` (the first in the low byte) as two f16
// values (the first in the low half).
__device__ __forceinline__ std::uint32_t e4m3x2_to_f16x2(std::uint16_t codes) {
  std::uint32_t h;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(h) : "h"(codes));
  return h;
}

// ---- async copies

__device__ __forceinline__ void async_copy_16(void* shared_dst, const void* global_src,
                                              bool valid) {
  cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>::copy(
      *static_cast<const cute::uint128_t*>(global_src), *static_cast<cute::uint128_t*>(shared_dst),
      valid);
}

// The same copy without the L2::128B prefetch hint: a scattered 16-byte piece whose line
// neighbours nobody reads fetches only its own sectors.
__device__ __forceinline__ void async_copy_16_exact(void* shared_dst, const void* global_src,
                                                    bool valid) {
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;" ::"r"(shared_address(shared_dst)),
               "l"(global_src), "r"(valid ? 16 : 0));
}

__device__ __forceinline__ void async_copy_commit() { cute::cp_async_fence(); }

template <int N>
__device__ __forceinline__ void async_copy_wait() {
  cute::cp_async_wait<N>();
}

__device__ __forceinline__ void fence_async_shared() { cutlass::arch::fence_view_async_shared(); }

// ---- named barriers

__device__ __forceinline__ void named_barrier_sync(unsigned id, unsigned num_threads) {
  cutlass::arch::NamedBarrier::arrive_and_wait(num_threads, id);
}

__device__ __forceinline__ void named_barrier_arrive(unsigned id, unsigned num_threads) {
  cutlass::arch::NamedBarrier::arrive(num_threads, id);
}

// ---- fast math (CuTe has no stand-alone function for these)

__device__ __forceinline__ float ex2_approx(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float lg2_approx(float x) {
  float y;
  asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// ---- conversion

// cvt.rn.satfinite.e4m3x2.f32: two floats to float8_e4m3fn codes, `lo` in the low byte; to
// nearest even, beyond +-448 (infinities included) +-448, NaN a NaN code.
__device__ __forceinline__ std::uint16_t f32x2_to_e4m3x2(float lo, float hi) {
  std::uint16_t codes;
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(codes) : "f"(hi), "f"(lo));
  return codes;
}

}  // namespace vexel::platform
