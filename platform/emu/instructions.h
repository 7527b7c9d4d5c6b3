// sm_90a instructions on the emulated device. Their state for a block is in instruction_state.h;
// the work is in instructions.cpp and warpgroup_mma.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cutlass/half.h>
#include <vector_types.h>

#include "platform/emu/engine.h"
#include "platform/emu/memory.h"

namespace vexel::emu {

// Warpgroup instruction codes: the opcode in the low byte, immediates above it.
inline constexpr std::uint32_t kOpFence = 1;
inline constexpr std::uint32_t kOpMma = 2;
inline constexpr std::uint32_t kOpCommit = 3;
inline constexpr std::uint32_t kOpWait = 4;
inline constexpr std::uint32_t kOpMask = 0xff;
inline constexpr std::uint32_t kMmaRegisterA = 1u << 8;  // A from registers; else a descriptor
inline constexpr std::uint32_t kMmaHalf = 1u << 9;       // fp16 inputs; else bf16
inline constexpr std::uint32_t kMmaAMajorMN = 1u << 10;
inline constexpr std::uint32_t kMmaBMajorMN = 1u << 11;
inline constexpr std::uint32_t kMmaAccumulate = 1u << 12;  // scale-d 1
// The N of m64nNk16, in units of 8 columns.
inline constexpr int kMmaNShift = 16;
inline constexpr std::uint32_t kMmaNBits = 0x3fu << kMmaNShift;
constexpr std::uint32_t mma_n_code(int n) {
  return static_cast<std::uint32_t>(n / 8) << kMmaNShift;
}

void warpgroup_fence();
// `a`: the thread's four A registers (register form) or null; `d`: its accumulators.
void warpgroup_mma(std::uint32_t code, std::uint64_t desc_a, std::uint64_t desc_b,
                   const std::uint32_t* a, float* d, const Site& site);
void warpgroup_commit();
void warpgroup_wait(int pending);

std::uint32_t shared_address(const void* p);

// Registers the thread is about to read or write: they may not belong to an MMA in flight.
void fence_operand(const void* registers, std::size_t bytes);

void matrix_store_x4(void* row_address, const std::uint32_t (&regs)[4], const Site& site);

void load_shared_16(const void* shared_src, void* value, const Site& site);
void store_shared_16(void* shared_dst, const void* value, const Site& site);
void load_global_16(const void* global_src, void* value);
// Fails unless the bulk prefetch's address and size are whole 16-byte pieces.
void check_bulk_prefetch(const void* global_src, std::uint32_t bytes, const Site& site);

void async_copy(void* shared_dst, const void* global_src, bool valid, const Site& site);
void async_copy_commit();
// pending < 0: wait for all, the open group included.
void async_copy_wait(int pending);
void fence_async_shared();

// `id` is the hardware barrier.
void named_barrier(unsigned id, unsigned num_threads, bool sync);

// One float to a float8_e4m3fn code, as cvt.rn.satfinite converts it.
std::uint8_t f32_to_e4m3(float x);

}  // namespace vexel::emu

namespace vexel::platform {

namespace detail {
template <class T>
constexpr std::uint32_t mma_element_code() {
  static_assert(std::is_same_v<T, cutlass::bfloat16_t> || std::is_same_v<T, cutlass::half_t>,
                "warpgroup MMA inputs are bf16 or fp16");
  return std::is_same_v<T, cutlass::half_t> ? emu::kMmaHalf : 0;
}
constexpr std::uint32_t scale_code(ScaleOut scale_d) {
  return scale_d == ScaleOut::One ? emu::kMmaAccumulate : 0;
}
}  // namespace detail

// ---- warpgroup MMA

inline void warpgroup_fence() { emu::warpgroup_fence(); }

// The emulated instructions that touch shared memory take their call site, for the race
// check's reports.
template <class T, Major kMajorA, Major kMajorB>
void mma_64x32x16_ss(std::uint64_t desc_a, std::uint64_t desc_b, float (&d)[kMma64x32Accumulators],
                     ScaleOut scale_d, const emu::Site& site = emu::Site::current()) {
  constexpr std::uint32_t code = emu::kOpMma | emu::mma_n_code(32) | detail::mma_element_code<T>() |
                                 (kMajorA == Major::MN ? emu::kMmaAMajorMN : 0) |
                                 (kMajorB == Major::MN ? emu::kMmaBMajorMN : 0);
  emu::warpgroup_mma(code | detail::scale_code(scale_d), desc_a, desc_b, nullptr, d, site);
}

template <int N, class T, Major kMajorB>
void mma_64xNx16_rs(const std::uint32_t (&a)[kMmaRegisterA], std::uint64_t desc_b,
                    float (&d)[kMma64xNAccumulators<N>], ScaleOut scale_d,
                    const emu::Site& site = emu::Site::current()) {
  static_assert(kIsRegisterFormN<N>);
  constexpr std::uint32_t code = emu::kOpMma | emu::kMmaRegisterA | emu::mma_n_code(N) |
                                 detail::mma_element_code<T>() |
                                 (kMajorB == Major::MN ? emu::kMmaBMajorMN : 0);
  emu::warpgroup_mma(code | detail::scale_code(scale_d), 0, desc_b, a, d, site);
}

template <class T, Major kMajorB>
void mma_64x256x16_rs(const std::uint32_t (&a)[kMmaRegisterA], std::uint64_t desc_b,
                      float (&d)[kMma64x256Accumulators], ScaleOut scale_d,
                      const emu::Site& site = emu::Site::current()) {
  mma_64xNx16_rs<256, T, kMajorB>(a, desc_b, d, scale_d, site);
}

inline void warpgroup_commit() { emu::warpgroup_commit(); }

template <int N>
void warpgroup_wait() {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group takes 0..7");
  emu::warpgroup_wait(N);
}

// The sm_90a build needs these to keep the compiler from moving register accesses across the
// MMA's flight. Here program order already holds, so the fence marks where the code touches
// the registers, and touching those of an MMA in flight is reported.
template <int N>
void fence_operand(float (&r)[N]) {
  emu::fence_operand(r, sizeof r);
}
template <int N>
void fence_operand(std::uint32_t (&r)[N]) {
  emu::fence_operand(r, sizeof r);
}
// A descriptor is never an MMA's register: nothing to check.
inline void fence_operand(std::uint64_t&) {}

// ---- descriptors

inline std::uint32_t shared_address(const void* p) { return emu::shared_address(p); }

// ---- 8x8 matrix store

inline void matrix_store_x4(void* row_address, std::uint32_t r0, std::uint32_t r1, std::uint32_t r2,
                            std::uint32_t r3, const emu::Site& site = emu::Site::current()) {
  emu::matrix_store_x4(row_address, {r0, r1, r2, r3}, site);
}

// ---- 16-byte shared load and store: a tile filled from registers;
// the race check sees them as a read and a write.

inline uint4 load_shared_16(const void* shared_src, const emu::Site& site = emu::Site::current()) {
  uint4 v;
  emu::load_shared_16(shared_src, &v, site);
  return v;
}

inline void store_shared_16(void* shared_dst, uint4 value,
                            const emu::Site& site = emu::Site::current()) {
  emu::store_shared_16(shared_dst, &value, site);
}

// ---- 16-byte global load, read-only data (FP8 codes on their way through registers)

inline uint4 load_global_16(const void* global_src) {
  uint4 v;
  emu::load_global_16(global_src, &v);
  return v;
}

// st.global.v4.b32 and .v2.b32: a vector store whose address is not a multiple of its size
// faults, as on the GPU (a plain C++ store would pass on the CPU).
inline void store_global_16(void* global_dst, uint4 value) {
  if (reinterpret_cast<std::uintptr_t>(global_dst) % sizeof value != 0) {
    emu::fault_misaligned(global_dst, sizeof value);
  }
  std::memcpy(global_dst, &value, sizeof value);
}
inline void store_global_8(void* global_dst, uint2 value) {
  if (reinterpret_cast<std::uintptr_t>(global_dst) % sizeof value != 0) {
    emu::fault_misaligned(global_dst, sizeof value);
  }
  std::memcpy(global_dst, &value, sizeof value);
}

// prefetch.global.L2: a hint that changes no data, so there is nothing to emulate.
inline void prefetch_l2(const void*) {}
// cp.async.bulk.prefetch.L2: no data changes either, but the address and size must be 16-byte
// pieces, as the bulk copy unit takes them.
inline void prefetch_l2_bytes(const void* global_src, std::uint32_t bytes,
                              const emu::Site& site = emu::Site::current()) {
  emu::check_bulk_prefetch(global_src, bytes, site);
}

// ---- FP8 conversion

// cvt.rn.f16x2.e4m3x2: the two e4m3 codes of `codes` (the first in the low byte) as two f16
// values (the first in the low half). Exact: every e4m3 value is an f16 value; the NaN codes
// give the canonical NaN.
inline std::uint32_t e4m3x2_to_f16x2(std::uint16_t codes) {
  const auto one = [](unsigned code) -> std::uint32_t {
    const std::uint32_t sign = (code & 0x80u) << 8;
    const unsigned exponent = (code >> 3) & 0xfu;
    const unsigned mantissa = code & 0x7u;
    if (exponent == 0xfu && mantissa == 0x7u) return 0x7fffu;
    // Value (1.m or 0.m) 2^(e - 7), as an f16 value: its bits through float, where it is exact.
    const float magnitude = exponent == 0
                                ? std::ldexp(static_cast<float>(mantissa), -9)
                                : std::ldexp(static_cast<float>(8 + mantissa), int(exponent) - 10);
    return sign | cutlass::half_t(magnitude).raw();
  };
  return one(codes & 0xffu) | one(codes >> 8) << 16;
}

// ---- async copies

inline void async_copy_16(void* shared_dst, const void* global_src, bool valid,
                          const emu::Site& site = emu::Site::current()) {
  emu::async_copy(shared_dst, global_src, valid, site);
}
// Without the L2 hint: the same copy, as far as any data can tell.
inline void async_copy_16_exact(void* shared_dst, const void* global_src, bool valid,
                                const emu::Site& site = emu::Site::current()) {
  emu::async_copy(shared_dst, global_src, valid, site);
}
inline void async_copy_commit() { emu::async_copy_commit(); }
// As CuTe's cp_async_wait: N = 0 is cp.async.wait_all, which also covers the open group.
template <int N>
void async_copy_wait() {
  static_assert(N >= 0, "a copy-group count");
  emu::async_copy_wait(N == 0 ? -1 : N);
}
inline void fence_async_shared() { emu::fence_async_shared(); }

// ---- named barriers

inline void named_barrier_sync(unsigned id, unsigned num_threads) {
  emu::named_barrier(kNamedBarrierBase + id, num_threads, true);
}
inline void named_barrier_arrive(unsigned id, unsigned num_threads) {
  emu::named_barrier(kNamedBarrierBase + id, num_threads, false);
}

// ---- fast math: the hardware approximations' flush-to-zero behaviour on exact results

// ex2.approx.ftz: a result that would be subnormal is +0 (and ex2(-inf) = +0).
inline float ex2_approx(float x) {
  const float y = std::exp2(x);
  return std::fpclassify(y) == FP_SUBNORMAL ? 0.0f : y;
}

// lg2.approx.ftz: a subnormal input counts as zero, so its logarithm is -inf.
inline float lg2_approx(float x) {
  return std::fpclassify(x) == FP_SUBNORMAL ? -INFINITY : std::log2(x);
}

// ---- conversion

// cvt.rn.satfinite.e4m3x2.f32, `lo` in the low byte. NaN gives the code 0x7f whatever its sign
// (which one the hardware gives is not specified).
inline std::uint16_t f32x2_to_e4m3x2(float lo, float hi) {
  return static_cast<std::uint16_t>(emu::f32_to_e4m3(lo) | emu::f32_to_e4m3(hi) << 8);
}

}  // namespace vexel::platform
