// Cache write kernels: one block per new row (token, head), read from one tensor or from two (the
// latent part and the rotary part). A 16-bit cache takes the row as it is; an FP8 cache takes
// cast(value / kv_scale) with the rounding of PyTorch's float8_e4m3fn casts: to nearest even,
// saturating at +-448 (infinities included), NaN the NaN code of its sign. A record cache takes the
// row as an FP8 record (fp8_record.h), with a scale per group.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <cutlass/array.h>
#include <cutlass/float8.h>

#include "platform/build.h"
#include "platform/device.h"
#include "platform/instructions.h"
#include "vexel_mla/check_kernel.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/fp8_record.h"
#include "vexel_mla/write_kv_cache.h"

namespace vexel {

// One 16-byte load of the 16-bit source per thread; the first kWriteLatentPieces threads read the
// latent part.
inline constexpr int kWritePieceElements = 8;
inline constexpr int kWriteThreads = kMlaHeadDim / kWritePieceElements;
inline constexpr int kWriteLatentPieces = kMlaHeadDimV / kWritePieceElements;
static_assert(kMlaHeadDim % kWritePieceElements == 0 && kMlaHeadDimV % kWritePieceElements == 0);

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

// Finds where the block's row (token, head) is read and written: its first latent channel, its
// first rotary channel (the joined row's channel 512 without a rotary tensor), and the first
// element of its slot's cache row; false for a row that is skipped (a negative slot, the engine's
// padding). Every thread of the block sees a slot outside the cache; the `reporter` records and
// reports it, and the launch traps. The addresses are set on the row's path only, so that the
// compiler still sees global memory in them.
template <class TIn, class TCache, class Slot>
VEXEL_DEVICE bool find_row(const WriteKvCacheParams& params, bool reporter, const TIn*& latent,
                           const TIn*& rope, TCache*& cache) {
  const std::int64_t row = platform::block_idx().x;
  const std::int64_t token = row / params.num_heads;
  const std::int64_t head = row % params.num_heads;
  const std::int64_t slot = static_cast<const Slot*>(params.slot_mapping_ptr)[token];
  if (slot >= params.num_slots && reporter) {
    const check_detail::Violation v =
        VEXEL_DEVICE_VIOLATION("slot outside the cache", "token", token, slot);
    check_detail::record_and_print_check(params.device_check_ptr, VEXEL_SOURCE_PATH, v);
    platform::trap();
  }
  if (slot < 0 || slot >= params.num_slots) return false;
  latent = static_cast<const TIn*>(params.latent_ptr) + token * params.latent_token_stride +
           head * params.latent_head_stride;
  rope = params.rope_ptr == nullptr
             ? latent + kMlaHeadDimV
             : static_cast<const TIn*>(params.rope_ptr) + token * params.rope_token_stride +
                   head * params.rope_head_stride;
  cache = static_cast<TCache*>(params.cache_ptr) + slot / kMlaBlockN * params.cache_page_stride +
          slot % kMlaBlockN * params.cache_slot_stride + head * params.cache_head_stride;
  return true;
}

}  // namespace write_detail

template <class TIn, class TCache, class Slot>
VEXEL_GLOBAL void vexel_write_kv_cache_kernel(WriteKvCacheParams params) {
  using namespace vexel::platform;
  static_assert(std::is_same_v<TCache, TIn> || std::is_same_v<TCache, cutlass::float_e4m3_t>);
  const int piece = static_cast<int>(thread_idx().x);
  const TIn* latent;
  const TIn* rope;
  TCache* dst;
  if (!write_detail::find_row<TIn, TCache, Slot>(params, piece == 0, latent, rope, dst)) return;
  const TIn* src = piece < kWriteLatentPieces
                       ? latent + piece * kWritePieceElements
                       : rope + (piece - kWriteLatentPieces) * kWritePieceElements;
  const auto& in = *reinterpret_cast<const cutlass::AlignedArray<TIn, kWritePieceElements>*>(src);
  dst += piece * kWritePieceElements;
  if constexpr (std::is_same_v<TCache, TIn>) {
    *reinterpret_cast<cutlass::AlignedArray<TIn, kWritePieceElements>*>(dst) = in;
  } else {
    *reinterpret_cast<cutlass::AlignedArray<std::uint32_t, kWritePieceElements / 4>*>(dst) =
        write_detail::quantise(in, *params.kv_scale_ptr);
  }
}

// The record write: one warp per row. Lane l takes the latent channels [16 l, 16 l + 16), so the
// lanes of a group meet in its largest magnitude with shuffles and each stores its 16 codes at
// once; the first lanes also take a rotary piece each.
inline constexpr int kRecordLaneChannels = 2 * kWritePieceElements;
inline constexpr int kRecordThreads = kRecordLatentChannels / kRecordLaneChannels;
inline constexpr int kRecordGroupLanes = kRecordGroupChannels / kRecordLaneChannels;
inline constexpr int kRecordRopeLanes = kRecordRopeChannels / kWritePieceElements;
static_assert(kRecordThreads == platform::kWarpSize && kRecordRopeLanes <= kRecordThreads);
static_assert(kRecordLatentChannels == kMlaHeadDimV &&
              kRecordLatentChannels + kRecordRopeChannels == kMlaHeadDim);

namespace write_detail {

// The largest finite float8_e4m3fn value: a group's largest magnitude takes its code.
inline constexpr float kE4m3Max = 448.0f;

// A group's scale from its largest magnitude: a NaN in the group makes it NaN, as amax gives it,
// in one fixed bit pattern (the host's and the GPU's divisions would carry different ones); an
// infinity makes it infinite; 0 for a group of zeros.
VEXEL_DEVICE float record_scale(float amax) {
  return std::isnan(amax) ? std::numeric_limits<float>::quiet_NaN() : amax / kE4m3Max;
}

// A rotary piece as bf16: a bf16 one as it is, an fp16 one rounded to nearest even, a NaN as
// the NaN that PyTorch's conversion gives. The converted piece is written as its storage words,
// two elements to a word: CUTLASS's store of one element reads a word from its 2-byte value.
template <class TIn>
VEXEL_DEVICE cutlass::AlignedArray<cutlass::bfloat16_t, kWritePieceElements> to_bf16(
    const cutlass::AlignedArray<TIn, kWritePieceElements>& in) {
  if constexpr (std::is_same_v<TIn, cutlass::bfloat16_t>) {
    return in;
  } else {
    constexpr std::uint32_t kNan = 0x7fc0;
    const auto bits = [&](int i) -> std::uint32_t {
      const float x = static_cast<float>(in[i]);
      return std::isnan(x) ? kNan : cutlass::bfloat16_t(x).raw();
    };
    cutlass::AlignedArray<cutlass::bfloat16_t, kWritePieceElements> out;
    static_assert(sizeof(*out.raw_data()) == 4);
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < kWritePieceElements / 2; ++i) {
      out.raw_data()[i] = bits(2 * i) | bits(2 * i + 1) << 16;
    }
    return out;
  }
}

}  // namespace write_detail

template <class TIn, class Slot>
VEXEL_GLOBAL void vexel_write_kv_records_kernel(WriteKvCacheParams params) {
  using namespace vexel::platform;
  using Piece = cutlass::AlignedArray<TIn, kWritePieceElements>;
  const int lane = static_cast<int>(thread_idx().x);
  const TIn* src;
  const TIn* rope_src;
  std::uint8_t* record;
  if (!write_detail::find_row<TIn, std::uint8_t, Slot>(params, lane == 0, src, rope_src, record)) {
    return;
  }

  const Piece lo = *reinterpret_cast<const Piece*>(src + lane * kRecordLaneChannels);
  const Piece hi =
      *reinterpret_cast<const Piece*>(src + lane * kRecordLaneChannels + kWritePieceElements);
  // Magnitudes compare as their 16-bit patterns without the sign, NaNs above the infinity.
  std::uint32_t magnitude = 0;
  CUTLASS_PRAGMA_UNROLL
  for (int i = 0; i < kWritePieceElements; ++i) {
    const std::uint32_t a = static_cast<TIn>(lo[i]).raw() & 0x7fffu;
    const std::uint32_t b = static_cast<TIn>(hi[i]).raw() & 0x7fffu;
    magnitude = std::max(magnitude, std::max(a, b));
  }
  for (int offset = kRecordGroupLanes / 2; offset >= 1; offset /= 2) {
    magnitude = std::max(magnitude, shfl_xor(kFullWarpMask, magnitude, offset));
  }
  const float amax = static_cast<float>(TIn::bitcast(static_cast<std::uint16_t>(magnitude)));
  const float scale = write_detail::record_scale(amax);

  // A group of zeros would divide 0 by 0: its codes are zeros.
  const std::uint32_t keep = amax == 0.0f ? 0u : ~0u;
  const auto lo_codes = write_detail::quantise(lo, scale);
  const auto hi_codes = write_detail::quantise(hi, scale);
  constexpr int kWords = kWritePieceElements / 4;
  cutlass::AlignedArray<std::uint32_t, 2 * kWords> codes;
  CUTLASS_PRAGMA_UNROLL
  for (int i = 0; i < kWords; ++i) {
    codes[i] = lo_codes[i] & keep;
    codes[kWords + i] = hi_codes[i] & keep;
  }
  *reinterpret_cast<decltype(codes)*>(record + lane * sizeof codes) = codes;

  cutlass::AlignedArray<float, kRecordGroups> scales;
  CUTLASS_PRAGMA_UNROLL
  for (int g = 0; g < kRecordGroups; ++g) {
    scales[g] = shfl(kFullWarpMask, scale, g * kRecordGroupLanes);
  }
  if (lane == 0) *reinterpret_cast<decltype(scales)*>(record + kRecordScaleOffset) = scales;

  if (lane < kRecordRopeLanes) {
    const Piece& rope = *reinterpret_cast<const Piece*>(rope_src + lane * kWritePieceElements);
    using Bf16Piece = cutlass::AlignedArray<cutlass::bfloat16_t, kWritePieceElements>;
    *reinterpret_cast<Bf16Piece*>(record + kRecordRopeOffset + lane * sizeof(Bf16Piece)) =
        write_detail::to_bf16(rope);
  }
}

}  // namespace vexel
