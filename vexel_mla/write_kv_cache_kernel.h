// Cache write kernel: one block per new row (token, head), one thread per 8-channel piece of
// its 576 channels. A 16-bit cache takes the row as it is; an FP8 cache takes
// cast(value / kv_scale) with the rounding of PyTorch's float8_e4m3fn casts: to nearest even,
// saturating at +-448 (infinities included), NaN the NaN code of its sign.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cutlass/array.h>
#include <cutlass/float8.h>

#include "platform/build.h"
#include "platform/device.h"
#include "platform/instructions.h"
#include "vexel_mla/check_kernel.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/write_kv_cache.h"

namespace vexel {

// One 16-byte load of the 16-bit source per thread.
inline constexpr int kWritePieceElements = 8;
inline constexpr int kWriteThreads = kMlaHeadDim / kWritePieceElements;
static_assert(kMlaHeadDim % kWritePieceElements == 0);

namespace write_detail {

// The piece's codes, two per conversion and four to a word: an array of words is a plain array,
// while CUTLASS packs arrays of narrower elements and reads a whole word to store one of them. A
// NaN takes the sign of its 16-bit input, as PyTorch's casts of whole tensors give it (float
// conversions and the division keep a NaN's sign on the host); the GPU's division returns one
// canonical NaN.
template <class TIn>
VEXEL_DEVICE cutlass::AlignedArray<std::uint32_t, kWritePieceElements / 4> quantise(
    const cutlass::AlignedArray<TIn, kWritePieceElements>& in, float scale) {
  static_assert(kWritePieceElements % 4 == 0);
  constexpr std::uint32_t kNan = 0x7f;
  cutlass::AlignedArray<std::uint32_t, kWritePieceElements / 4> out;
  CUTLASS_PRAGMA_UNROLL
  for (int i = 0; i < kWritePieceElements / 4; ++i) {
    std::uint32_t word = 0;
    CUTLASS_PRAGMA_UNROLL
    for (int pair = 0; pair < 2; ++pair) {
      const TIn lo = in[4 * i + 2 * pair];
      const TIn hi = in[4 * i + 2 * pair + 1];
      const std::uint32_t codes =
          platform::f32x2_to_e4m3x2(static_cast<float>(lo) / scale, static_cast<float>(hi) / scale);
      const std::uint32_t signs = (lo.raw() >> 8 & 0x80u) | (hi.raw() & 0x8000u);
      const std::uint32_t nans =
          ((codes & kNan) == kNan ? 0xffu : 0u) | ((codes >> 8 & kNan) == kNan ? 0xff00u : 0u);
      word |= ((codes & ~nans) | (nans & (kNan * 0x101u | signs))) << (16 * pair);
    }
    out[i] = word;
  }
  return out;
}

}  // namespace write_detail

template <class TIn, class TCache, class Slot>
VEXEL_GLOBAL void vexel_write_kv_cache_kernel(WriteKvCacheParams params) {
  using namespace vexel::platform;
  static_assert(std::is_same_v<TCache, TIn> || std::is_same_v<TCache, cutlass::float_e4m3_t>);
  const std::int64_t row = block_idx().x;
  const std::int64_t token = row / params.num_heads;
  const std::int64_t head = row % params.num_heads;
  const int piece = static_cast<int>(thread_idx().x);
  const std::int64_t slot = static_cast<const Slot*>(params.slot_mapping_ptr)[token];
  if (slot < 0) return;  // the engine's padding
  if (slot >= params.num_slots) {
    // Every thread of the block sees it; one records and reports it before the launch traps.
    if (piece == 0) {
      const check_detail::Violation v =
          VEXEL_DEVICE_VIOLATION("slot outside the cache", "token", token, slot);
      check_detail::record_and_print_check(params.device_check_ptr, VEXEL_SOURCE_PATH, v);
      trap();
    }
    return;
  }
  const auto& in = *reinterpret_cast<const cutlass::AlignedArray<TIn, kWritePieceElements>*>(
      static_cast<const TIn*>(params.latent_ptr) + token * params.latent_token_stride +
      head * params.latent_head_stride + piece * kWritePieceElements);
  TCache* dst = static_cast<TCache*>(params.cache_ptr) +
                slot / kMlaBlockN * params.cache_page_stride +
                slot % kMlaBlockN * params.cache_slot_stride + head * params.cache_head_stride +
                piece * kWritePieceElements;
  if constexpr (std::is_same_v<TCache, TIn>) {
    *reinterpret_cast<cutlass::AlignedArray<TIn, kWritePieceElements>*>(dst) = in;
  } else {
    *reinterpret_cast<cutlass::AlignedArray<std::uint32_t, kWritePieceElements / 4>*>(dst) =
        write_detail::quantise(in, *params.kv_scale_ptr);
  }
}

}  // namespace vexel
